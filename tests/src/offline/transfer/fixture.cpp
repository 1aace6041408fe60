#include "tests/src/offline/transfer/fixture.hpp"

#include <unistd.h>

#include <fstream>
#include <thread>

namespace quillmere::offline::testing {

namespace fs = std::filesystem;

void DownloadTest::SetUp() {
  if (data_.empty()) {
    data_ = fs::path(::testing::TempDir()) /
            ("offline-transfer-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  fs::remove_all(data_);
  fs::create_directories(data_ / "offline");
  h.set_data_dir(data_);
  events_ = std::make_unique<EventLog>(h);
}

void DownloadTest::TearDown() {
  fs::remove_all(data_);
}

base::Json DownloadTest::request(const std::string& id, const std::string& url,
                                 const std::string& file, base::Json extra) const {
  base::Json req = {{"downloadId", id},
                    {"url", url},
                    {"destPath", "${dataDir}/offline/" + file},
                    {"maxBytes", 1u << 30},
                    {"allowLoopbackHttp", true}};
  for (auto& [k, v] : extra.items()) {
    req[k] = v;
  }
  return req;
}

std::string DownloadTest::start(const base::Json& req) {
  auto r = h.call("OfflineNative", "startDownload", {framework::Value::from_json(req)});
  return r ? "" : r.error().message;
}

bool DownloadTest::cancel(const std::string& id) {
  auto r = h.call("OfflineNative", "cancelDownload", {framework::Value(id)});
  EXPECT_TRUE(r);
  return r && r->to_json() == true;
}

void DownloadTest::expect_single_end(const std::string& id, const std::string& kind,
                                     const std::string& code) {
  SCOPED_TRACE(id);
  const base::Json end = events_->wait_end(id);
  ASSERT_FALSE(end.is_null()) << "no end event";
  EXPECT_EQ(end["event"], kind) << end.dump();
  if (!code.empty()) {
    EXPECT_EQ(end.value("code", ""), code) << end.dump();
    EXPECT_EQ(end.value("message", ""), code);
  }
  EXPECT_EQ(events_->ends_after_settling(id).size(), 1u);
}

std::vector<std::string> DownloadTest::part_files() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(data_ / "offline", ec)) {
    if (e.path().extension() == ".part") {
      out.push_back(e.path().string());
    }
  }
  return out;
}

bool DownloadTest::parts_gone() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!part_files().empty()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

std::string DownloadTest::read(const std::string& file) const {
  std::ifstream in(data_ / "offline" / file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quillmere::offline::testing

// OfflineNative in real mode, through the framework's call frame, against a data directory on
// disk and a recording opener program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/framework/testing/harness.hpp"
#include "src/offline/document_opener.hpp"
#include "src/registry.hpp"

namespace quillmere::offline {
namespace {

namespace fs = std::filesystem;
using framework::CallError;
using framework::Value;
using framework::testing::Harness;

CallError error(std::string code) {
  return {CallError::Kind::error, std::move(code)};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

class OfflineClass : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::path(::testing::TempDir()) /
            ("offline-class-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data_);
    fs::create_directories(data_ / "offline");
    h.set_data_dir(data_);
  }
  void TearDown() override { fs::remove_all(data_); }

  // An opener that records its arguments, one per line, and exits with `status`.
  std::string make_opener(int status) {
    const fs::path script = data_ / ("opener-" + std::to_string(status));
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                          << (data_ / "opened.txt").string() << "'\nexit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  fs::path data_;
  Harness h{{quillmere::native_module_entry()}};
};

TEST_F(OfflineClass, FunctionTableAndArgumentErrors) {
  EXPECT_EQ(h.import("quillmere-native", "OfflineNative"),
            (std::vector<std::string>{"startDownload", "resetAttachmentSession", "cancelDownload",
                                      "deletePath", "storageStats", "openDocument", "onEvent"}));
  struct Case {
    const char* fn;
    std::vector<Value> args;
    std::string prefix;
  };
  const Case cases[] = {
      {"cancelDownload", {Value(1)}, "OfflineNative.cancelDownload: `downloadId`: "},
      {"deletePath", {Value()}, "OfflineNative.deletePath: `path`: "},
      {"storageStats", {Value(true)}, "OfflineNative.storageStats: `rootDir`: "},
      {"openDocument", {Value(1), Value("t")}, "OfflineNative.openDocument: `path`: "},
      {"openDocument", {Value("p")}, "OfflineNative.openDocument: `title`: "},
      {"onEvent", {Value("x")}, "OfflineNative.onEvent: `listener`: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto r = h.call("OfflineNative", c.fn, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CallError::Kind::type_error);
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
  }
}

TEST_F(OfflineClass, StartDownloadChecksComeFirst) {
  const base::Json good = {{"downloadId", "d"},
                           {"url", "https://files.example.com/a"},
                           {"destPath", "${dataDir}/offline/a.pdf"},
                           {"maxBytes", 10}};
  base::Json bad_url = good;
  bad_url["url"] = "http://files.example.com/a";
  base::Json root = good;
  root["destPath"] = "${dataDir}/offline";
  EXPECT_EQ(h.call("OfflineNative", "startDownload", {Value::from_json(bad_url)}).error(),
            error("invalid_url"));
  EXPECT_EQ(h.call("OfflineNative", "startDownload", {Value::from_json(root)}).error(),
            error("invalid_path"));
  EXPECT_EQ(h.call("OfflineNative", "startDownload", {Value(Value::Array{})}).error(),
            error("invalid_request"));
  auto reset = h.call("OfflineNative", "resetAttachmentSession", {});
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->is_undefined());

  h.set_data_dir(std::nullopt);
  EXPECT_EQ(h.call("OfflineNative", "startDownload", {Value::from_json(good)}).error(),
            error("no_storage"));
  EXPECT_EQ(h.call("OfflineNative", "deletePath", {Value("${dataDir}/offline/a")}).error(),
            error("no_storage"));
}

TEST_F(OfflineClass, StorageStats) {
  write_file(data_ / "offline" / "a.pdf", 7);
  write_file(data_ / "offline" / "sub" / "b.pdf", 5);
  write_file(data_ / "outside.pdf", 100);
  fs::create_symlink(data_ / "outside.pdf", data_ / "offline" / "sub" / "link.pdf");

  auto all = h.call("OfflineNative", "storageStats", {Value("${dataDir}/offline")});
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->to_json(), (base::Json{{"fileCount", 2}, {"totalBytes", 12}}));
  auto missing = h.call("OfflineNative", "storageStats", {Value("${dataDir}/offline/none")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->to_json(), (base::Json{{"fileCount", 0}, {"totalBytes", 0}}));
  // Below a file: not a missing path but a failed walk.
  EXPECT_EQ(h.call("OfflineNative", "storageStats", {Value("${dataDir}/offline/a.pdf/x")}).error(),
            error("storage_error"));
  EXPECT_EQ(
      h.call("OfflineNative", "storageStats", {Value("${dataDir}/offline/sub/link.pdf")}).error(),
      error("invalid_path"));
}

TEST_F(OfflineClass, DeletePath) {
  write_file(data_ / "offline" / "a.pdf", 1);
  write_file(data_ / "offline" / "dir" / "b.pdf", 1);
  auto call = [&](const std::string& p) {
    return h.call("OfflineNative", "deletePath", {Value(p)});
  };
  EXPECT_EQ(call("${dataDir}/offline/a.pdf"), Value(true));
  EXPECT_EQ(call("${dataDir}/offline/a.pdf"), Value(false));
  write_file(data_ / "offline" / "c.pdf", 1);
  EXPECT_EQ(call("${dataDir}/offline/c.pdf/x").error(), error("delete_failed"));
  EXPECT_EQ(call("${dataDir}/offline/../offline/dir").error(), error("invalid_path"));
  EXPECT_EQ(call("${dataDir}/offline"), Value(true));
  EXPECT_FALSE(fs::exists(data_ / "offline"));
  EXPECT_TRUE(fs::exists(data_)) << "only the offline root goes";
}

TEST_F(OfflineClass, OpenDocument) {
  const fs::path doc = data_ / "offline" / "a file; $(touch pwned) 'q'.pdf";
  write_file(doc, 3);
  fs::create_directories(data_ / "offline" / "folder");
  const std::string raw = "${dataDir}/offline/" + doc.filename().string();
  auto open = [&](const std::string& p) {
    return h.call("OfflineNative", "openDocument", {Value(p), Value("Title")});
  };

  apple_offline::set_opener_program(make_opener(0));
  EXPECT_EQ(open(raw), Value(true));
  EXPECT_EQ(read_file(data_ / "opened.txt"), doc.string() + "\n")
      << "the path is the opener's only argument, unaltered";
  EXPECT_FALSE(fs::exists("pwned"));

  apple_offline::set_opener_program(make_opener(3));
  EXPECT_EQ(open(raw), Value(false));

  apple_offline::set_opener_program((data_ / "no-such-opener").string());
  EXPECT_EQ(open(raw).error(), error("viewer_unavailable"));
  apple_offline::set_opener_program("qm-no-such-opener-on-path");
  EXPECT_EQ(open(raw).error(), error("viewer_unavailable"));

  EXPECT_EQ(open("${dataDir}/offline/folder").error(), error("missing_file"));
  EXPECT_EQ(open("${dataDir}/offline/none.pdf").error(), error("missing_file"));
  EXPECT_EQ(open("${dataDir}/offline").error(), error("invalid_path"));
}

}  // namespace
}  // namespace quillmere::offline

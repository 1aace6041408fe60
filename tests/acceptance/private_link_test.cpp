// A private link between two application processes on loopback. The test is the signalling
// path: it takes each side's description from its output and hands it to the other side
// through that side's control socket.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/json.hpp"
#include "tests/src/control/socket_client.hpp"
#include "tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// One application process in a home directory of its own, and the control client into it.
class Side {
 public:
  explicit Side(const std::string& role) {
    std::string pattern = (fs::temp_directory_path() / "qm-link-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("QUILLMERE_KEYCHAIN_DIR", (home_ / "keychain").c_str(), 1);
    ::setenv("LSAN_OPTIONS", "suppressions=" QM_LSAN_SUPP, 1);
    app_ = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{QM_APP, QM_ACCEPTANCE_BUNDLES "/private_link.js", role});
    ready_ = next("ready");
    if (ready_) {
      client_ = std::make_unique<testing_support::SocketClient>((*ready_)["sockPath"]);
    }
  }
  ~Side() {
    app_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  bool ready() const { return ready_ && client_ && client_->connected(); }
  const Json& info() const { return *ready_; }

  Json call(const std::string& method, const Json& params = Json::object()) {
    return client_->call(
        {{"id", method}, {"token", (*ready_)["token"]}, {"method", method}, {"params", params}});
  }
  // The next printed record of `step`, skipping others; none within 60 s.
  std::optional<Json> next(const std::string& step) {
    while (auto line = app_->read_line(60s)) {
      Json record = Json::parse(*line, nullptr, false);
      if (record.is_object() && record["step"] == step) {
        return record;
      }
    }
    return std::nullopt;
  }
  int quit() {
    call("quit");
    return app_->wait_exit(30s);
  }
  std::string output() { return app_->output(); }

 private:
  fs::path home_;
  std::unique_ptr<testing_support::ChildProcess> app_;
  std::optional<Json> ready_;
  std::unique_ptr<testing_support::SocketClient> client_;
};

// Both sides running, the offer handed to the answerer and its answer taken.
class AcceptancePrivateLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(offerer.ready()) << offerer.output();
    ASSERT_TRUE(answerer.ready()) << answerer.output();
    const Json answer = answerer.call("offer", {{"sdp", offerer.info()["offer"]}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    answer_sdp = answer["data"];
  }

  Side offerer{"offerer"};
  Side answerer{"answerer"};
  std::string answer_sdp;
};

TEST_F(AcceptancePrivateLink, TwoProcessesOpenTheChannelAndTalkBothWays) {
  const Json accepted = offerer.call("answer", {{"sdp", answer_sdp}});
  ASSERT_EQ(accepted["ok"], true) << accepted.dump();
  EXPECT_EQ(accepted["data"], answerer.info()["fingerprint"]);

  const auto heard_by_offerer = offerer.next("message");
  const auto heard_by_answerer = answerer.next("message");
  ASSERT_TRUE(heard_by_offerer) << offerer.output();
  ASSERT_TRUE(heard_by_answerer) << answerer.output();
  EXPECT_EQ((*heard_by_offerer)["data"], "hello from the answerer");
  EXPECT_EQ((*heard_by_answerer)["data"], "hello from the offerer");
  EXPECT_EQ(offerer.quit(), 0);
  EXPECT_EQ(answerer.quit(), 0);
}

TEST_F(AcceptancePrivateLink, PeerPresentingAnotherCertificateIsRefused) {
  // The answer now names a certificate the answerer does not hold: what a man in the middle
  // of the signalling path would send.
  std::string sdp = answer_sdp;
  const std::string theirs = answerer.info()["fingerprint"].get<std::string>().substr(8);
  const auto at = sdp.find(theirs);
  ASSERT_NE(at, std::string::npos) << sdp;
  sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
  ASSERT_EQ(offerer.call("answer", {{"sdp", sdp}})["ok"], true);

  const auto error = offerer.next("error");
  ASSERT_TRUE(error) << offerer.output();
  EXPECT_EQ((*error)["code"], "dtls_fingerprint_mismatch");
  EXPECT_EQ(offerer.output().find("\"step\":\"message\""), std::string::npos);
  EXPECT_EQ(offerer.quit(), 0);
  EXPECT_EQ(answerer.quit(), 0);
}

}  // namespace

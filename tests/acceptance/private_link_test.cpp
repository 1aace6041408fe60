// A private link between two application processes on loopback. The test is the signalling
// path: it takes each side's description from its output and hands it to the other side
// through that side's control socket.

#include <gtest/gtest.h>

#include <string>

#include "platform/base/json.hpp"
#include "tests/acceptance/app_side.hpp"

namespace {

using base::Json;

// A side of the link running the link bundle in the role given.
class Side : public acceptance::AppSide {
 public:
  explicit Side(const std::string& role) : AppSide("private_link.js", role) {}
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

TEST_F(AcceptancePrivateLink, QuittingWithTheSessionOpenExitsCleanlyAndEndsThePeersSession) {
  ASSERT_EQ(offerer.call("answer", {{"sdp", answer_sdp}})["ok"], true);
  ASSERT_TRUE(answerer.next("message")) << answerer.output();

  // Before, the session's task ran on into the exit's teardown of library state.
  EXPECT_EQ(offerer.leave(), 0) << offerer.output();
  const auto ended = answerer.next("closed");
  ASSERT_TRUE(ended) << answerer.output();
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

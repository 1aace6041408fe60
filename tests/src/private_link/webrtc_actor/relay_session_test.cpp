// Relay-only sessions through a coturn server started by the test on 127.0.0.1: both sessions
// reach each other only through their relayed candidates, and losing the server ends a
// relay-only session with "turn_closed".

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "tests/platform/webrtc/stun/testing/coturn.hpp"
#include "tests/src/private_link/webrtc_actor/session_fixture.hpp"

namespace quillmere::private_link::testing {
namespace {

using webrtc::testing::Coturn;

struct RelaySessions : Sessions {
  RelaySessions() : turn({"--lt-cred-mech", "--user=u:p", "--realm=r", "--allow-loopback-peers"}) {}

  void SetUp() override {
    ASSERT_TRUE(turn.started());
    ASSERT_TRUE(turn.wait_ready());
  }

  Json relay_only(const std::string& id, const std::string& transport) {
    std::string url = "turn:" + turn.address().to_string() + "?transport=" + transport;
    return {{"sessionId", id},
            {"iceTransportPolicy", "relay"},
            {"iceServers", {{{"urls", {url}}, {"username", "u"}, {"credential", "p"}}}}};
  }

  Coturn turn;
};

TEST_F(RelaySessions, RelayOnlySessionsTalkThroughTheServerAndEndWhenItDies) {
  create(relay_only("a", "udp"));
  create(relay_only("b", "tcp"));
  connect("a", "b");
  for (const char* id : {"a", "b"}) {
    auto opened = events_of(id, "open");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["transportState"], "relayed");
    EXPECT_EQ(opened[0]["selectedLocalCandidateType"], "relay");
    EXPECT_EQ(opened[0]["selectedRemoteCandidateType"], "relay");
  }
  ok("sendData", {v("a"), v("via relay")});
  ASSERT_TRUE(wait_event([](Json e) { return e["sessionId"] == "b" && e["data"] == "via relay"; }));
  EXPECT_EQ(ok("getSessionStats", {v("b")})["transportState"], "relayed");

  turn.stop();
  // "b" holds a TCP connection to the server: it notices at once.
  auto offline = wait_event([](Json e) {
    return e["sessionId"] == "b" && e["event"] == "state" && e["code"] == "turn_closed";
  });
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["transportState"], "offline");
  auto closed = wait_event("b", "closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], "turn_closed");
  EXPECT_EQ(code("sendData", {v("b"), v("late")}), "session_closed");
}

TEST_F(RelaySessions, LosingTheRelayOfASessionWithHostCandidatesIsSilent) {
  std::string server = turn.address().to_string();
  // The STUN probe and the TCP relay both use the server; the host path wins the pairing.
  create({{"sessionId", "h"},
          {"iceServers",
           {{{"urls", {"stun:" + server, "turn:" + server + "?transport=tcp"}},
             {"username", "u"},
             {"credential", "p"}}}}});
  create({{"sessionId", "p"}});
  connect("h", "p");
  EXPECT_EQ(events_of("h", "open")[0]["transportState"], "direct");

  turn.stop();
  ok("sendData", {v("h"), v("after the relay")});
  ASSERT_TRUE(
      wait_event([](Json e) { return e["sessionId"] == "p" && e["data"] == "after the relay"; }));
  EXPECT_EQ(ok("getSessionStats", {v("h")})["channelOpen"], true);
  EXPECT_TRUE(events_of("h", "closed").empty());
  for (auto e : events_of("h", "state")) {
    EXPECT_FALSE(e.contains("code")) << e.dump();
  }
}

TEST_F(RelaySessions, AStalledPathDisconnectsWithoutEndingTheSession) {
  create(relay_only("a", "udp"));
  create(relay_only("b", "udp"));
  connect("a", "b");
  // Freeze the server: nothing is refused, answers just stop (RFC 7675 consent lapses).
  std::string pidfile = "/tmp/qm-coturn-" + std::to_string(getpid()) + "-" +
                        std::to_string(turn.address().port) + ".pid";
  pid_t server = 0;
  ASSERT_TRUE(std::ifstream(pidfile) >> server);
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  // Generous: under a loaded machine the lapse can come late, and consent expiry is 30 s out.
  auto offline = wait_event(
      [](Json e) {
        return e["sessionId"] == "a" && e["event"] == "state" && e["code"] == "ice_disconnected";
      },
      std::chrono::seconds(60));
  kill(server, SIGCONT);
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["transportState"], "offline");
  EXPECT_EQ(code("sendData", {v("a"), v("late")}), "channel_not_open");
  Json stats = ok("getSessionStats", {v("a")});
  EXPECT_EQ(stats["channelOpen"], false);
  EXPECT_TRUE(events_of("a", "closed").empty());
}

TEST_F(RelaySessions, FailedAllocationGivesItsCode) {
  Json opts = {{"sessionId", "bad"},
               {"iceTransportPolicy", "relay"},
               {"iceServers",
                {{{"urls", {"turn:" + turn.address().to_string()}},
                  {"username", "u"},
                  {"credential", "wrong"}}}}};
  EXPECT_EQ(code("createSession", {v(opts)}), "turn_allocation_failed");
  EXPECT_EQ(SESSIONS.size(), 0u);
}

}  // namespace
}  // namespace quillmere::private_link::testing

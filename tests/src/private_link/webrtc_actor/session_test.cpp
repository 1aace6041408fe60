// Real sessions over loopback host candidates, created and driven through PrivateLinkNative:
// the SDP exchange, frames both ways, statistics, close on both sides, commands after the
// end, and the start-up failures that need no server.

#include <gtest/gtest.h>

#include "tests/src/private_link/webrtc_actor/session_fixture.hpp"

namespace quillmere::private_link::testing {
namespace {

TEST_F(Sessions, TwoSessionsExchangeFramesAndCloseOnBothSides) {
  Json a = create({{"sessionId", "a"}});
  Json b = create({{"sessionId", "b"}});
  EXPECT_EQ(a["sessionId"], "a");
  ASSERT_TRUE(a["localDtlsFingerprint"].is_string());
  EXPECT_EQ(a["localDtlsFingerprint"].get<std::string>().rfind("sha-256 ", 0), 0u);

  Json fresh = ok("getSessionStats", {v("a")});
  EXPECT_EQ(fresh["transportState"], "offline");
  EXPECT_EQ(fresh["channelOpen"], false);
  EXPECT_TRUE(fresh["remoteDtlsFingerprint"].is_null());
  EXPECT_TRUE(fresh["selectedLocalCandidateType"].is_null());
  EXPECT_EQ(code("sendData", {v("a"), v("early")}), "channel_not_open");

  connect("a", "b");
  auto opened = events_of("a", "open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["transportState"], "direct");
  EXPECT_EQ(opened[0]["remoteDtlsFingerprint"], b["localDtlsFingerprint"]);
  EXPECT_EQ(opened[0]["selectedLocalCandidateType"], "host");

  for (const char* text : {"one", "two", "three"}) {
    ok("sendData", {v("a"), v(text)});
  }
  ok("sendData", {v("b"), v("back")});
  ASSERT_TRUE(wait_event([](Json e) { return e["sessionId"] == "a" && e["data"] == "back"; }));
  ASSERT_TRUE(wait_event([](Json e) { return e["sessionId"] == "b" && e["data"] == "three"; }));
  std::vector<std::string> received;
  for (const auto& e : events_of("b", "message")) {
    received.push_back(e["data"]);
    EXPECT_EQ(e["transportState"], "direct");
    EXPECT_FALSE(e.contains("localDtlsFingerprint"));
  }
  EXPECT_EQ(received, (std::vector<std::string>{"one", "two", "three"}));

  Json stats = ok("getSessionStats", {v("b")});
  EXPECT_EQ(stats["transportState"], "direct");
  EXPECT_EQ(stats["channelOpen"], true);
  EXPECT_EQ(stats["remoteDtlsFingerprint"], a["localDtlsFingerprint"]);
  EXPECT_EQ(stats["selectedLocalCandidateType"], "host");

  EXPECT_EQ(ok("closeSession", {v("a")}), true);
  auto closed_a = wait_event("a", "closed");
  auto closed_b = wait_event("b", "closed");
  ASSERT_TRUE(closed_a);
  ASSERT_TRUE(closed_b);
  EXPECT_EQ((*closed_a)["code"], "closed");
  EXPECT_EQ((*closed_a)["transportState"], "offline");
  // The peer learns of the close through its business channel going away.
  EXPECT_TRUE((*closed_b)["code"] == "channel_closed" || (*closed_b)["code"] == "closed")
      << closed_b->dump();

  // "b" is still registered, but its actor has ended: every command fails to post.
  EXPECT_EQ(code("sendData", {v("b"), v("late")}), "session_closed");
  EXPECT_EQ(code("createOffer", {v("b")}), "session_closed");
  EXPECT_EQ(code("getSessionStats", {v("b")}), "session_closed");
  EXPECT_EQ(code("sendData", {v("a"), v("late")}), "session_not_found");
  EXPECT_EQ(events_of("a", "closed").size(), 1u);
}

TEST_F(Sessions, SdpCommandsOutOfOrderOrMalformed) {
  create({{"sessionId", "a"}});
  create({{"sessionId", "b"}});
  Json offer = ok("createOffer", {v("a")});
  Json answer = ok("acceptOffer", {v("b"), v(offer["sdp"])});

  // Without an offer of its own, "b" has nothing to accept an answer for.
  EXPECT_EQ(code("acceptAnswer", {v("b"), v(answer["sdp"])}), "no_pending_offer");
  EXPECT_EQ(code("acceptOffer", {v("a"), v("v=0\r\n")}), "invalid_non_trickle_sdp");
  // An answer that fails validation keeps the pending offer for a corrected one.
  EXPECT_NE(code("acceptAnswer", {v("a"), v(offer["sdp"])}), "");
  ok("acceptAnswer", {v("a"), v(answer["sdp"])});
  EXPECT_EQ(code("acceptAnswer", {v("a"), v(answer["sdp"])}), "no_pending_offer");
  ASSERT_TRUE(wait_event("a", "open"));
}

TEST_F(Sessions, AnswerWithAnotherCertificatesFingerprintEndsTheSession) {
  create({{"sessionId", "a"}});
  Json b = create({{"sessionId", "b"}});
  Json c = create({{"sessionId", "c"}});
  Json offer = ok("createOffer", {v("a")});
  std::string answer = ok("acceptOffer", {v("b"), v(offer["sdp"])})["sdp"];
  // A valid description that names some other certificate than the one "b" will present.
  std::string theirs = b["localDtlsFingerprint"];
  std::string other = c["localDtlsFingerprint"];
  auto at = answer.find(theirs);
  ASSERT_NE(at, std::string::npos);
  answer.replace(at, theirs.size(), other);
  EXPECT_EQ(ok("acceptAnswer", {v("a"), v(answer)})["remoteDtlsFingerprint"], other);

  auto error = wait_event("a", "error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["code"], "dtls_fingerprint_mismatch");
  EXPECT_EQ((*error)["transportState"], "offline");
  auto closed = wait_event("a", "closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], "dtls_fingerprint_mismatch");
  EXPECT_TRUE(events_of("a", "open").empty());
}

TEST_F(Sessions, CloseBeforeTheChannelOpensEndsAtOnce) {
  create({{"sessionId", "a"}});
  ok("createOffer", {v("a")});
  EXPECT_EQ(ok("closeSession", {v("a")}), true);
  auto closed = wait_event("a", "closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], "closed");
  EXPECT_FALSE(closed->contains("remoteDtlsFingerprint"));
  EXPECT_EQ(events_of("a", "closed").size(), 1u);
}

TEST_F(Sessions, StartUpFailuresRegisterNothing) {
  struct Case {
    Json opts;
    const char* code;
  };
  const Case cases[] = {
      {{{"sessionId", "r1"}, {"iceTransportPolicy", "relay"}}, "turn_relay_unavailable"},
      {{{"sessionId", "r2"},
        {"iceTransportPolicy", "relay"},
        {"iceServers", {{{"urls", {"turn:127.0.0.1:9"}}, {"username", "u"}}}}},
       "turn_relay_unavailable"},
      {{{"sessionId", "r3"},
        {"iceTransportPolicy", "relay"},
        {"iceServers",
         {{{"urls", {"stun:127.0.0.1:1", "turn:127.0.0.1:1?transport=tcp"}},
           {"username", "u"},
           {"credential", "p"}}}}},
       "turn_tcp_connect_failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code("createSession", {v(c.opts)}), c.code) << c.opts.dump();
  }
  EXPECT_EQ(SESSIONS.size(), 0u);
  EXPECT_EQ(code("getSessionStats", {v("r1")}), "session_not_found");
}

TEST_F(Sessions, LongestIdIsAcceptedAndReplacingAnIdKeepsOneEntry) {
  std::string id(128, 'x');
  create({{"sessionId", id}});
  create({{"sessionId", id}});
  EXPECT_EQ(SESSIONS.size(), 1u);
  EXPECT_EQ(ok("getSessionStats", {v(id)})["sessionId"], id);
}

}  // namespace
}  // namespace quillmere::private_link::testing

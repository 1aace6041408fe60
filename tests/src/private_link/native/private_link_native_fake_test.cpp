// PrivateLinkNative in headless runs: the in-memory backend answers, scripted by the harness.
#include <gtest/gtest.h>

#include "platform/framework/testing/harness.hpp"
#include "src/private_link/native/fake_backend.hpp"
#include "src/registry.hpp"
#include "tests/src/private_link/native/class_calls.hpp"
#include "tests/src/private_link/native/scripted_actor.hpp"

namespace quillmere::private_link {
namespace {

using base::Json;
using framework::Value;

constexpr const char* kFake = "quillmere-native/private-link";

struct Headless : testing::ClassCalls {
  Headless() { EXPECT_TRUE(h.install(kFake)); }

  Json fake(const char* method, std::vector<Json> args = {}) {
    auto r = h.call_fake(kFake, method, std::move(args));
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().code);
    return r ? *r : Json();
  }
  std::string fake_code(const char* method, std::vector<Json> args = {}) {
    auto r = h.call_fake(kFake, method, std::move(args));
    EXPECT_FALSE(r) << method;
    return r ? "" : r.error().code;
  }
  Json create(const Json& opts) { return ok("createSession", {Value::from_json(opts)}); }
};

const Json kScope = {{"enterprise", "acme"}, {"user", "ann"}, {"project", "roadmap"}};

// "sha-256 " and 32 copies of the pair, joined by ":".
std::string repeated_fingerprint(const char* pair) {
  std::string out = "sha-256 ";
  for (int i = 0; i < 32; ++i) {
    out += (i == 0 ? "" : ":") + std::string(pair);
  }
  return out;
}

TEST_F(Headless, FingerprintsCountFrom0x11AndSkipZero) {
  EXPECT_EQ(create({{"sessionId", "first"}})["localDtlsFingerprint"], repeated_fingerprint("11"));
  std::vector<std::string> seen;
  for (int n = 2; n <= 240; ++n) {
    seen.push_back(
        fake_backend::create_session({"s" + std::to_string(n)})->at("localDtlsFingerprint"));
  }
  EXPECT_EQ(seen[239 - 2], repeated_fingerprint("FF"));
  EXPECT_EQ(seen[240 - 2], repeated_fingerprint("01"));
  // A new install starts over.
  ASSERT_TRUE(h.install(kFake));
  EXPECT_EQ(create({{"sessionId", "again"}})["localDtlsFingerprint"], repeated_fingerprint("11"));
  EXPECT_EQ(fake("calls"), Json::array({"createSession"}));
}

TEST_F(Headless, CreateSessionFollowsTheScriptedFailures) {
  EXPECT_EQ(code("createSession", {"text"}), "invalid_request");
  EXPECT_EQ(create({{"sessionId", ""}})["sessionId"], "");
  EXPECT_EQ(create({{"sessionId", std::string(200, 'x')}})["sessionId"], std::string(200, 'x'));
  fake("failCreate", {"boom"});
  EXPECT_EQ(code("createSession", {Value::from_json({{"sessionId", "a"}})}), "boom");
  EXPECT_EQ(code("createSession", {Value::from_json({{"sessionId", "b"}})}), "boom");
  fake("failCreate");
  fake("failRelayOnly", {true});
  EXPECT_EQ(code("createSession",
                 {Value::from_json({{"sessionId", "r"}, {"iceTransportPolicy", "relay"}})}),
            "turn_relay_unavailable");
  EXPECT_EQ(create({{"sessionId", "all"}, {"iceTransportPolicy", "all"}})["sessionId"], "all");
  fake("failRelayOnly", {"yes"});  // not a boolean: off
  EXPECT_EQ(create({{"sessionId", "r"}, {"iceTransportPolicy", "relay"}})["sessionId"], "r");
  EXPECT_EQ(fake("calls"), Json(std::vector<std::string>(7, "createSession")))
      << "the refused request never reached the backend";
}

TEST_F(Headless, SendDataNeedsAnOpenChannelAndRefusesRemoteFrames) {
  create({{"sessionId", "s"}});
  EXPECT_EQ(code("sendData", {"nope", std::string(70000, 'x')}), "frame_too_large");
  EXPECT_EQ(code("sendData", {"s", "hello"}), "channel_not_open");
  fake("emitOpen", {"s"});
  ASSERT_TRUE(call("sendData", {"s", "hello"}));
  ASSERT_TRUE(call("sendData", {"s", std::string(65536, 'y')}));
  EXPECT_EQ(code("sendData", {"s", R"({"event_type":"remote.input"})"}),
            "business_frame_before_auth");
  ASSERT_TRUE(call("setSessionAuthenticated", {"s", true}));
  EXPECT_EQ(code("sendData", {"s", R"({"operation":"remote.x"})"}), "operation_not_allowed");
  EXPECT_EQ(fake("sent", {"s"}), Json::array({"hello", std::string(65536, 'y')}));
  fake("emitOffline", {"s"});
  EXPECT_EQ(code("sendData", {"s", "again"}), "channel_not_open");
  EXPECT_EQ(code("sendData", {"nope", "x"}), "session_not_found");
  create({{"sessionId", "rd"}, {"project", "@remote-desktop"}});
  ASSERT_TRUE(call("setSessionAuthenticated", {"rd", true}));
  EXPECT_EQ(code("sendData", {"rd", R"({"request_id":"remote.1"})"}),
            "native_remote_frame_required");
  EXPECT_EQ(fake("calls"), (Json{"createSession", "sendData", "sendData", "sendData", "sendData",
                                 "setSessionAuthenticated", "sendData", "sendData", "sendData",
                                 "createSession", "setSessionAuthenticated", "sendData"}));
}

TEST_F(Headless, ScriptedEventsAndTransportStates) {
  auto listener = h.recording_function();
  ASSERT_TRUE(call("onEvent", {Value(listener)}));
  Json a = create({{"sessionId", "a"}});
  create({{"sessionId", "r"}, {"iceTransportPolicy", "relay"}});
  fake("emitOpen", {"a"});
  fake("emitOpen", {"r"});
  EXPECT_EQ(ok("getSessionStats", {"r"})["selectedLocalCandidateType"], "relay");
  fake("forceState", {"direct"});
  fake("emitOpen", {"r"});
  const std::string lower = "sha-256 " + [] {
    std::string s = "ab";
    for (int i = 1; i < 32; ++i)
      s += ":ab";
    return s;
  }();
  fake("emitOpen", {"a", "custom", lower});
  fake("emitMessage", {"a", "hi"});
  fake("emitOffline", {"a"});
  fake("emitOffline", {"r", "turn_lost"});
  ASSERT_TRUE(listener->wait_for(7));
  auto events = listener->json_values();
  const std::string upper = fake_backend::fake_fingerprint(0xAB);
  EXPECT_EQ(events[0], (Json{{"sessionId", "a"},
                             {"event", "open"},
                             {"transportState", "direct"},
                             {"localDtlsFingerprint", a["localDtlsFingerprint"]},
                             {"remoteDtlsFingerprint", nullptr}}));
  EXPECT_EQ(events[1]["transportState"], "relayed");
  EXPECT_EQ(events[2]["transportState"], "direct") << "the forced state wins";
  EXPECT_EQ(events[3]["transportState"], "custom") << "an explicit state wins";
  EXPECT_EQ(events[3]["remoteDtlsFingerprint"], upper);
  EXPECT_EQ(
      events[4],
      (Json{
          {"sessionId", "a"}, {"event", "message"}, {"transportState", "custom"}, {"data", "hi"}}));
  EXPECT_EQ(events[5], (Json{{"sessionId", "a"},
                             {"event", "state"},
                             {"transportState", "offline"},
                             {"code", "ice_disconnected"}}));
  EXPECT_EQ(events[6]["code"], "turn_lost");
  Json stats = ok("getSessionStats", {"a"});
  EXPECT_EQ(stats, (Json{{"sessionId", "a"},
                         {"transportState", "offline"},
                         {"localDtlsFingerprint", a["localDtlsFingerprint"]},
                         {"remoteDtlsFingerprint", upper},
                         {"selectedLocalCandidateType", "host"},
                         {"selectedRemoteCandidateType", "host"},
                         {"channelOpen", false}}));
  EXPECT_EQ(fake_code("emitOpen", {"a", nullptr, "sha-1 " + lower.substr(8)}),
            "unsupported_dtls_fingerprint_alg");
  EXPECT_EQ(fake_code("emitOpen", {"a", nullptr, "sha-256 AB"}), "invalid_dtls_fingerprint");
  EXPECT_EQ(ok("getSessionStats", {"a"})["transportState"], "offline") << "nothing changed";

  EXPECT_EQ(ok("closeSession", {"a"}), true);
  EXPECT_EQ(ok("closeSession", {"a"}), false);
  ASSERT_TRUE(listener->wait_for(8));
  EXPECT_EQ(listener->json_values().back(), (Json{{"sessionId", "a"},
                                                  {"event", "closed"},
                                                  {"transportState", "offline"},
                                                  {"code", "closed"}}));
  EXPECT_EQ(code("getSessionStats", {"a"}), "session_not_found");
  Json calls = fake("calls");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "getSessionStats"), 0);
}

TEST_F(Headless, ReplacingASessionStartsItAfresh) {
  auto listener = h.recording_function();
  ASSERT_TRUE(call("onEvent", {Value(listener)}));
  create({{"sessionId", "s"}, {"project", "@remote-desktop"}});
  fake("emitOpen", {"s"});
  ASSERT_TRUE(call("setSessionAuthenticated", {"s", true}));
  ASSERT_TRUE(call("sendData", {"s", "old"}));
  Json again = create({{"sessionId", "s"}});
  EXPECT_EQ(fake("sent", {"s"}), Json::array());
  EXPECT_EQ(code("sendData", {"s", "new"}), "channel_not_open");
  EXPECT_EQ(code("sendData", {"s", R"({"operation":"remote.x"})"}), "business_frame_before_auth");
  EXPECT_EQ(ok("getSessionStats", {"s"})["localDtlsFingerprint"], again["localDtlsFingerprint"]);
  ASSERT_TRUE(listener->wait_for(1));
  EXPECT_EQ(listener->values().size(), 1u) << "only the open event; the replaced one ends silently";
}

TEST_F(Headless, HarnessActionErrors) {
  create({{"sessionId", "s"}});
  EXPECT_EQ(fake_code("explode"), "unknown private-link fake action");
  EXPECT_EQ(fake_code("sent"), "sessionId");
  EXPECT_EQ(fake_code("emitOpen", {7}), "sessionId");
  EXPECT_EQ(fake_code("emitMessage", {"nope"}), "data") << "data is checked before the lookup";
  EXPECT_EQ(fake_code("emitMessage", {"nope", "d"}), "session_not_found");
  EXPECT_EQ(fake_code("emitOffline", {"nope"}), "session_not_found");
  EXPECT_EQ(fake("sent", {"s"}), Json::array());
}

// Two simulated sessions exchange the fake offer and answer through the real SDP validator.
TEST_F(Headless, OfferAndAnswerPassTheValidator) {
  Json a = create({{"sessionId", "a"}});
  Json b = create({{"sessionId", "b"}, {"iceTransportPolicy", "relay"}});
  Json offer = ok("createOffer", {"a"});
  const std::string sdp = offer["sdp"];
  EXPECT_EQ(sdp, fake_backend::fake_sdp(true, a["localDtlsFingerprint"].get<std::string>(), false));
  EXPECT_EQ(sdp.substr(sdp.size() - 21), "a=end-of-candidates\r\n");
  Json answer = ok("acceptOffer", {"b", sdp});
  EXPECT_EQ(answer["remoteDtlsFingerprint"], a["localDtlsFingerprint"]);
  EXPECT_NE(answer["sdp"].get<std::string>().find("typ relay"), std::string::npos);
  const std::string answer_sdp = answer["sdp"];
  EXPECT_EQ(ok("acceptAnswer", {"a", answer_sdp}),
            (Json{{"remoteDtlsFingerprint", b["localDtlsFingerprint"]}}));
  EXPECT_EQ(code("acceptOffer", {"b", answer_sdp}), "invalid_non_trickle_sdp")
      << "an answer is no offer";
  EXPECT_EQ(code("acceptAnswer", {"a", ""}), "invalid_sdp_size");
  EXPECT_EQ(code("createOffer", {"zz"}), "session_not_found");
}

TEST_F(Headless, RevokeSelfRemovesSimulatedSessionsOnly) {
  auto live = testing::register_scripted("live", "@remote-desktop");
  auto listener = h.recording_function();
  ASSERT_TRUE(call("onEvent", {Value(listener)}));
  create({{"sessionId", "rd"}, {"project", "@remote-desktop"}});
  create({{"sessionId", "plain"}});
  create({{"sessionId", "other"}, {"project", "x"}});
  EXPECT_EQ(
      code(
          "revokeSelf",
          {Value::from_json({{"enterprise", "*"}, {"user", "u"}, {"project", "@remote-desktop"}})}),
      "invalid_scope");
  ASSERT_TRUE(call(
      "revokeSelf",
      {Value::from_json({{"enterprise", "e"}, {"user", "u"}, {"project", "@remote-desktop"}})}));
  EXPECT_EQ(code("getSessionStats", {"rd"}), "session_not_found");
  EXPECT_TRUE(call("getSessionStats", {"plain"}));
  ASSERT_TRUE(call("revokeSelf", {}));
  EXPECT_EQ(code("getSessionStats", {"plain"}), "session_not_found");
  EXPECT_EQ(code("getSessionStats", {"other"}), "session_not_found");
  EXPECT_TRUE(SESSIONS.get("live")) << "live sessions are not the backend's";
  EXPECT_EQ(listener->values().size(), 0u) << "no closed events for revoked sessions";
  SESSIONS.close_all();
  live.ended.wait();
}

TEST_F(Headless, IdentityTrustAndSigningOnTheMemoryVault) {
  Json ann = ok("ensureIdentity", {Value::from_json(kScope)});
  EXPECT_EQ(ann["storageBackend"], "memory-test-vault");
  Json bob_scope = kScope;
  bob_scope["user"] = "bob";
  Json bob = ok("ensureIdentity", {Value::from_json(bob_scope)});
  Json sas_req = bob_scope;
  sas_req.update(
      {{"pairId", "p1"}, {"peerDeviceId", ann["deviceId"]}, {"peerPublicKey", ann["publicKey"]}});
  Json sas = ok("computeSas", {Value::from_json(sas_req)});
  Json trust = bob_scope;
  trust.update({{"peerDeviceId", ann["deviceId"]},
                {"peerPublicKey", ann["publicKey"]},
                {"pairId", "p1"},
                {"sasCode", sas["sasCode"]}});
  EXPECT_EQ(ok("trustPeer", {Value::from_json(trust)})["sasCode"], sas["sasCode"]);
  EXPECT_EQ(code("trustPeer", {Value::from_json(Json{{"extra", 1}})}), "invalid_request");

  const std::string fa = fake_backend::fake_fingerprint(0xAA);
  const std::string fb = fake_backend::fake_fingerprint(0xBB);
  const std::string link = "8c1f3b2e-4d5a-4e6f-8a7b-9c0d1e2f3a4b";
  const std::string nonce = "1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7a8b";
  Json sig =
      ok("signChannelAuth", {Value::from_json(Json{"acme", "ann", link, "roadmap", bob["deviceId"],
                                                   fa, fb, "answerer", nonce})});
  Json verify = {"acme", "bob", "roadmap", link,       ann["deviceId"], fa,
                 fb,     fa,    fb,        "answerer", nonce,           sig};
  EXPECT_EQ(ok("verifyChannelAuth", {Value::from_json(verify)}), true);
  verify[9] = "offerer";
  EXPECT_EQ(code("verifyChannelAuth", {Value::from_json(verify)}),
            "channel_auth_signature_invalid");
  Json http = ok("signHttpRequest", {Value::from_json({{"method", "post"},
                                                       {"path", "/api/private-link/v1/x"},
                                                       {"authorization", "Bearer t"},
                                                       {"bodyUtf8", ""}})});
  EXPECT_EQ(http["keyId"], ok("ensureIdentity", {})["deviceId"]);
  EXPECT_EQ(fake("calls"),
            (Json{"ensureIdentity", "ensureIdentity", "computeSas", "trustPeer", "signChannelAuth",
                  "verifyChannelAuth", "verifyChannelAuth", "signHttpRequest", "ensureIdentity"}));
  // A fresh install forgets every identity.
  ASSERT_TRUE(h.install(kFake));
  EXPECT_NE(ok("ensureIdentity", {Value::from_json(kScope)})["deviceId"], ann["deviceId"]);
}

}  // namespace
}  // namespace quillmere::private_link

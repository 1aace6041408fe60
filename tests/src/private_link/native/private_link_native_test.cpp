// PrivateLinkNative in real mode: the device store over the keychain stand-in (pointed at a
// directory of the test's own), and session calls against scripted actors in SESSIONS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/framework/testing/harness.hpp"
#include "platform/mac/keychain/item_store.hpp"
#include "src/private_link/native/session_creation.hpp"
#include "src/registry.hpp"
#include "tests/src/private_link/native/class_calls.hpp"
#include "tests/src/private_link/native/scripted_actor.hpp"

namespace quillmere::private_link {
namespace {

using base::Json;
using framework::Value;
using testing::register_scripted;

constexpr const char* kClass = "PrivateLinkNative";

struct RealMode : testing::ClassCalls {
  RealMode() {
    dir = std::filesystem::temp_directory_path() /
          ("pl-native-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    ::setenv(mac::keychain::KEYCHAIN_DIR_ENV, dir.c_str(), 1);
  }
  ~RealMode() override {
    SESSIONS.close_all();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
};

const Json kScope = {{"enterprise", "acme"}, {"user", "ann"}, {"project", "roadmap"}};
const Json kScopeBob = {{"enterprise", "acme"}, {"user", "bob"}, {"project", "roadmap"}};

Json with(Json base, const Json& extra) {
  base.update(extra);
  return base;
}

TEST_F(RealMode, TableHasTheNineteenFunctionsInOrder) {
  EXPECT_EQ(
      h.import("quillmere-native", kClass),
      (std::vector<std::string>{
          "ensureIdentity", "signHttpRequest", "computeSas", "trustPeer", "getTrustedPeer",
          "listTrustedPeers", "revokePeer", "revokeSelf", "signChannelAuth", "verifyChannelAuth",
          "createSession", "createOffer", "acceptOffer", "acceptAnswer", "sendData",
          "setSessionAuthenticated", "closeSession", "getSessionStats", "onEvent"}));
  auto r = call("setSessionAuthenticated", {"s", "yes"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, framework::CallError::Kind::type_error);
  EXPECT_NE(r.error().message.find("PrivateLinkNative.setSessionAuthenticated: `authenticated`"),
            std::string::npos)
      << r.error().message;
  r = call("onEvent", {42});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, framework::CallError::Kind::type_error);
}

TEST_F(RealMode, AbsentScopesSelectTheDefaultIdentityAndBadOnesFail) {
  Json def = ok("ensureIdentity", {});
  EXPECT_EQ(def["storageBackend"], "macos-keychain");
  for (Value same : {Value(), Value::from_json(Json(nullptr)), v(Json::object())}) {
    EXPECT_EQ(ok("ensureIdentity", {same})["deviceId"], def["deviceId"]);
  }
  Json scoped = ok("ensureIdentity", {v(kScope)});
  EXPECT_NE(scoped["deviceId"], def["deviceId"]);
  EXPECT_EQ(ok("ensureIdentity", {v(Json{"acme", "ann", "roadmap"})}), scoped);

  const Json bad[] = {Json::array(),
                      {{"enterprise", "e"}, {"user", "u"}},
                      {{"enterprise", "*"}, {"user", "u"}, {"project", "p"}},
                      with(kScope, {{"extra", "x"}}),
                      "acme",
                      7};
  for (const Json& req : bad) {
    SCOPED_TRACE(req.dump());
    EXPECT_EQ(code("ensureIdentity", {v(req)}), "invalid_scope");
    EXPECT_EQ(code("revokeSelf", {v(req)}), "invalid_scope");
  }
}

// Two identities in two scopes of one project pair with each other and authenticate a channel.
TEST_F(RealMode, PairTrustAndChannelAuthentication) {
  Json ann = ok("ensureIdentity", {v(kScope)});
  Json bob = ok("ensureIdentity", {v(kScopeBob)});
  const std::string pair = "pair-1";
  Json sas = ok("computeSas", {v(with(kScope, {{"pairId", pair},
                                               {"peerDeviceId", bob["deviceId"]},
                                               {"peerPublicKey", bob["publicKey"]}}))});
  ASSERT_TRUE(sas["sasCode"].is_string());
  EXPECT_EQ(sas["sasCode"].get<std::string>().size(), 7u);
  EXPECT_EQ(sas["localFingerprint"].get<std::string>().size(), 19u);

  Json trust = with(kScopeBob, {{"peerDeviceId", ann["deviceId"]},
                                {"peerPublicKey", ann["publicKey"]},
                                {"pairId", pair},
                                {"sasCode", sas["sasCode"]}});
  Json record = ok("trustPeer", {v(trust)});
  EXPECT_EQ(record["peerDeviceId"], ann["deviceId"]);
  EXPECT_EQ(record.size(), 10u);
  Json get = with(kScopeBob, {{"peerDeviceId", ann["deviceId"]}});
  EXPECT_EQ(ok("getTrustedPeer", {v(get)}), record);
  EXPECT_EQ(ok("getTrustedPeer", {v(with(get, {{"expectedPublicKey", nullptr}}))}), record);
  EXPECT_EQ(ok("getTrustedPeer", {v(Json{"acme", "bob", "roadmap", ann["deviceId"], nullptr})}),
            record);
  EXPECT_EQ(ok("listTrustedPeers", {v(kScopeBob)}), Json::array({record}));
  EXPECT_EQ(ok("listTrustedPeers", {v(kScope)}), Json::array());

  const std::string link = "8c1f3b2e-4d5a-4e6f-8a7b-9c0d1e2f3a4b";
  const std::string nonce = "1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7a8b";
  std::string fp_ann = "sha-256";
  std::string fp_bob = "sha-256";
  for (int i = 0; i < 32; ++i) {
    fp_ann += (i == 0 ? " " : ":") + std::string("AB");
    fp_bob += (i == 0 ? " " : ":") + std::string("CD");
  }
  Json signature = ok("signChannelAuth", {v(with(kScope, {{"linkId", link},
                                                          {"remoteDeviceId", bob["deviceId"]},
                                                          {"localDtlsFingerprint", fp_ann},
                                                          {"remoteDtlsFingerprint", fp_bob},
                                                          {"role", "offerer"},
                                                          {"nonce", nonce}}))});
  ASSERT_TRUE(signature.is_string());
  EXPECT_EQ(signature.get<std::string>().size(), 88u);
  Json verify = with(kScopeBob, {{"linkId", link},
                                 {"peerDeviceId", ann["deviceId"]},
                                 {"claimedPeerDtlsFingerprint", fp_ann},
                                 {"claimedSelfDtlsFingerprint", fp_bob},
                                 {"observedRemoteDtlsFingerprint", fp_ann},
                                 {"actualLocalDtlsFingerprint", fp_bob},
                                 {"peerRole", "offerer"},
                                 {"nonce", nonce},
                                 {"signature", signature}});
  EXPECT_EQ(ok("verifyChannelAuth", {v(verify)}), true);
  EXPECT_EQ(
      code("verifyChannelAuth", {v(with(verify, {{"observedRemoteDtlsFingerprint", fp_bob}}))}),
      "dtls_fingerprint_mismatch");
  EXPECT_EQ(code("verifyChannelAuth", {v(with(verify, {{"enterprise", "other"}}))}),
            "peer_not_paired");

  Json revoke = with(kScopeBob, {{"peerDeviceId", ann["deviceId"]}});
  EXPECT_EQ(ok("revokePeer", {v(revoke)}), true);
  EXPECT_EQ(ok("revokePeer", {v(revoke)}), true) << "revoking again is still true";
  EXPECT_EQ(ok("revokePeer", {v(with(revoke, {{"peerDeviceId", bob["deviceId"]}}))}), false);
  EXPECT_EQ(code("verifyChannelAuth", {v(verify)}), "peer_revoked");
  EXPECT_EQ(code("getTrustedPeer", {v(get)}), "peer_revoked");
}

TEST_F(RealMode, RequestsThatDoNotDecodeAreInvalidRequests) {
  Json peer = ok("ensureIdentity", {v(kScopeBob)});
  Json trust = with(kScope, {{"peerDeviceId", peer["deviceId"]},
                             {"peerPublicKey", peer["publicKey"]},
                             {"pairId", "p1"},
                             {"sasCode", "123-456"}});
  struct Case {
    const char* fn;
    Value req;
    const char* expected;
  };
  const Case cases[] = {
      {"trustPeer", Value(), "invalid_request"},
      {"trustPeer", "text", "invalid_request"},
      {"trustPeer", v(with(trust, {{"sasCode", 123456}})), "invalid_request"},
      {"trustPeer", v(with(trust, {{"extra", "x"}})), "invalid_request"},
      {"trustPeer", v(with(trust, {{"sasCode", "12-3456"}})), "invalid_sas_code"},
      {"getTrustedPeer", v(Json{"acme", "ann", "roadmap", peer["deviceId"]}), "invalid_request"},
      {"getTrustedPeer", v(with(kScope, {{"peerDeviceId", peer["deviceId"]}})), "peer_not_paired"},
      {"listTrustedPeers", v(Json::object()), "invalid_request"},
      {"listTrustedPeers", Value::from_json(Json(nullptr)), "invalid_request"},
      {"listTrustedPeers", v(with(kScope, {{"enterprise", "*"}})), "invalid_scope"},
      {"revokePeer", v(kScope), "invalid_request"},
      {"computeSas",
       v(with(
           kScope,
           {{"enterprise", "*"}, {"pairId", "p"}, {"peerDeviceId", "x"}, {"peerPublicKey", "y"}})),
       "invalid_scope"},
      {"computeSas", v(kScope), "invalid_request"},
      {"signChannelAuth",
       v(Json{{"enterprise", "acme"},
              {"linkId", "l"},
              {"project", "p"},
              {"remoteDeviceId", "r"},
              {"localDtlsFingerprint", "a"},
              {"remoteDtlsFingerprint", "b"},
              {"role", "offerer"},
              {"nonce", "n"}}),
       "invalid_scope"},
      {"verifyChannelAuth", v(kScope), "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " " + c.req.to_json().dump());
    EXPECT_EQ(code(c.fn, {c.req}), c.expected);
  }
  EXPECT_EQ(ok("trustPeer", {v(trust)})["sasCode"], "123-456");
}

TEST_F(RealMode, SignHttpRequestScopesAndFields) {
  const Json base_req = {{"method", "POST"},
                         {"path", "/api/private-link/v1/links"},
                         {"authorization", "Bearer tok"},
                         {"bodyUtf8", "{}"},
                         {"created", 1700000000},
                         {"nonce", "1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7a8b"}};
  Json def = ok("ensureIdentity", {});
  Json signed_req = ok("signHttpRequest", {v(base_req)});
  EXPECT_EQ(signed_req["keyId"], def["deviceId"]);
  EXPECT_EQ(signed_req["created"], 1700000000);
  EXPECT_EQ(signed_req["nonce"], base_req["nonce"]);
  EXPECT_EQ(signed_req["contentDigest"], "sha-256=:RBNvo1WzZ4oRRq0W9+hknpT7T8If536DEMBg9hyq/4o=:");
  EXPECT_NE(signed_req["signatureInput"].get<std::string>().find("created=1700000000"),
            std::string::npos);

  Json sas_first = ok("computeSas", {v(with(kScope, {{"pairId", "p"},
                                                     {"peerDeviceId", def["deviceId"]},
                                                     {"peerPublicKey", def["publicKey"]}}))});
  Json scoped = ok("signHttpRequest", {v(with(base_req, kScope))});
  EXPECT_EQ(scoped["keyId"], ok("ensureIdentity", {v(kScope)})["deviceId"]);
  EXPECT_NE(scoped["keyId"], def["deviceId"]);
  (void)sas_first;

  const Json bad[] = {with(base_req, {{"extra", 1}}), with(base_req, {{"created", -1}}),
                      with(base_req, {{"created", 1.5}}), with(base_req, {{"created", "1"}})};
  for (const Json& req : bad) {
    EXPECT_EQ(code("signHttpRequest", {v(req)}), "invalid_request") << req.dump();
  }
  EXPECT_TRUE(ok("signHttpRequest", {v(with(base_req, {{"created", nullptr}}))})["created"]
                  .is_number_unsigned());
  EXPECT_EQ(code("signHttpRequest", {v(with(base_req, {{"enterprise", "e"}, {"user", "u"}}))}),
            "invalid_scope");
  EXPECT_EQ(code("signHttpRequest", {v(with(base_req, {{"path", "/other"}}))}),
            "invalid_http_path");
}

// revokeSelf closes live sessions by project alone (before it touches the store), or all of
// them without a scope.
TEST_F(RealMode, RevokeSelfClosesTheRightSessions) {
  auto p = register_scripted("sp", "roadmap");
  auto q = register_scripted("sq", "other");
  auto none = register_scripted("sn", std::nullopt);
  EXPECT_EQ(code("revokeSelf", {v(with(kScope, {{"enterprise", "*"}}))}), "invalid_scope");
  EXPECT_EQ(SESSIONS.size(), 3u) << "a bad scope closes nothing";

  Json id = ok("ensureIdentity", {v(kScope)});
  ASSERT_TRUE(call("revokeSelf", {v(with(kScopeBob, {{"enterprise", "elsewhere"}}))}));
  p.ended.wait();
  EXPECT_EQ(p.log->snapshot(), (std::vector<std::string>{"close:closed"}));
  EXPECT_EQ(SESSIONS.size(), 2u);
  EXPECT_EQ(ok("ensureIdentity", {v(kScope)}), id) << "another scope's identity stays";

  auto r = call("revokeSelf", {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_undefined());
  q.ended.wait();
  none.ended.wait();
  EXPECT_EQ(SESSIONS.size(), 0u);
  EXPECT_NE(ok("ensureIdentity", {v(kScope)})["deviceId"], id["deviceId"])
      << "a full revoke forgets every identity";
}

TEST_F(RealMode, SessionsStayClosedWhenTheKeychainFails) {
  auto s = register_scripted("doomed", "roadmap");
  // A keychain directory below a plain file cannot be created.
  const auto blocker = dir / "file";
  { std::ofstream(blocker) << "x"; }
  ::setenv(mac::keychain::KEYCHAIN_DIR_ENV, (blocker / "keychains").c_str(), 1);
  auto r = call("revokeSelf", {v(kScope)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("keychain_", 0), 0u) << r.error().message;
  s.ended.wait();
  EXPECT_EQ(SESSIONS.size(), 0u);
  EXPECT_EQ(code("ensureIdentity", {}), r.error().message) << "every call builds its own store";
}

TEST_F(RealMode, SessionCommandsReachTheActor) {
  auto s = register_scripted("s1", std::nullopt);
  EXPECT_EQ(ok("createOffer", {"s1"}),
            (Json{{"sdp", "offer-sdp"}, {"localDtlsFingerprint", "sha-256 L"}}));
  EXPECT_EQ(ok("acceptOffer", {"s1", "remote-offer"}),
            (Json{{"sdp", "answer-sdp"},
                  {"localDtlsFingerprint", "sha-256 L"},
                  {"remoteDtlsFingerprint", "sha-256 R"}}));
  EXPECT_EQ(code("acceptOffer", {"s1", "bad"}), "invalid_remote_offer");
  EXPECT_EQ(ok("acceptAnswer", {"s1", "remote-answer"}),
            (Json{{"remoteDtlsFingerprint", "sha-256 R"}}));
  EXPECT_EQ(ok("getSessionStats", {"s1"}), (Json{{"sessionId", "s1"},
                                                 {"transportState", "direct"},
                                                 {"localDtlsFingerprint", "sha-256 L"},
                                                 {"remoteDtlsFingerprint", nullptr},
                                                 {"selectedLocalCandidateType", nullptr},
                                                 {"selectedRemoteCandidateType", nullptr},
                                                 {"channelOpen", false}}));
  EXPECT_EQ(code("sendData", {"s1", "unwritable"}), "channel_not_open");
  for (const char* fn : {"createOffer", "getSessionStats", "setSessionAuthenticated"}) {
    std::vector<Value> args{"nope"};
    if (std::string(fn) == "setSessionAuthenticated")
      args.push_back(true);
    EXPECT_EQ(code(fn, args), "session_not_found") << fn;
  }
  EXPECT_EQ(ok("closeSession", {"s1"}), true);
  EXPECT_EQ(ok("closeSession", {"s1"}), false);
  EXPECT_EQ(ok("closeSession", {"never"}), false);
  s.ended.wait();
  EXPECT_EQ(s.log->snapshot().back(), "close:closed");
}

// What createSession's replacement of an id relies on: the registry held the old session's last
// command sender, so its actor sees the channel end.
TEST_F(RealMode, AReplacedSessionsChannelEnds) {
  auto old = register_scripted("same", std::nullopt);
  ASSERT_TRUE(call("createOffer", {"same"}));
  auto replacement = register_scripted("same", std::nullopt);
  old.ended.wait();
  EXPECT_EQ(old.log->snapshot(), (std::vector<std::string>{"offer"})) << "no Close was posted";
  EXPECT_TRUE(call("sendData", {"same", "to the new one"}));
  EXPECT_EQ(replacement.log->snapshot(), (std::vector<std::string>{"send:to the new one"}));
}

TEST_F(RealMode, ACallToAGoneActorIsSessionClosed) {
  auto silent = register_scripted("quiet", "@remote-desktop", /*answer=*/false);
  EXPECT_EQ(code("createOffer", {"quiet"}), "session_closed") << "reply dropped unanswered";
  // The actor ends but stays registered: commands fail, the flag still changes.
  SESSIONS.get("quiet")->close_with_reason("test");
  silent.ended.wait();
  EXPECT_EQ(code("sendData", {"quiet", "hi"}), "session_closed");
  EXPECT_EQ(code("getSessionStats", {"quiet"}), "session_closed");
  EXPECT_TRUE(call("setSessionAuthenticated", {"quiet", false}));
  EXPECT_EQ(ok("closeSession", {"quiet"}), true);
}

TEST_F(RealMode, SendDataChecksLookupSizeThenRemoteFrames) {
  auto plain = register_scripted("plain", "@Remote-Desktop");
  auto rd = register_scripted("rd", "@remote-desktop");
  EXPECT_EQ(code("sendData", {"unknown", std::string(70000, 'x')}), "session_not_found");
  EXPECT_TRUE(call("sendData", {"plain", std::string(65536, 'x')}));
  EXPECT_EQ(code("sendData", {"plain", std::string(65537, 'x')}), "frame_too_large");

  const std::string remote[] = {R"({"operation":"remote.input"})",
                                R"({"request_id":"remote.1","operation":"chat"})"};
  const std::string not_remote[] = {R"({"operation":"remote"})", R"({"operation":7})",
                                    R"(["remote.input"])", "remote.input", R"({"type":"auth"})"};
  for (const auto& frame : remote) {
    EXPECT_EQ(code("sendData", {"plain", frame}), "business_frame_before_auth");
    EXPECT_EQ(code("sendData", {"rd", frame}), "business_frame_before_auth");
  }
  ASSERT_TRUE(call("setSessionAuthenticated", {"plain", true}));
  ASSERT_TRUE(call("setSessionAuthenticated", {"rd", true}));
  for (const auto& frame : remote) {
    EXPECT_EQ(code("sendData", {"plain", frame}), "operation_not_allowed");
    EXPECT_EQ(code("sendData", {"rd", frame}), "native_remote_frame_required");
  }
  for (const auto& frame : not_remote) {
    EXPECT_TRUE(call("sendData", {"plain", frame})) << frame;
  }
  // Dropping authentication resets the remote-desktop part of that session only.
  auto state = SESSIONS.get("rd")->remote();
  state->set_pointer(1, 2);
  ASSERT_TRUE(call("setSessionAuthenticated", {"rd", false}));
  ASSERT_TRUE(call("setSessionAuthenticated", {"plain", false}));
  EXPECT_FALSE(state->peek_pointer());
  EXPECT_FALSE(SESSIONS.get("rd")->authenticated().load());
  EXPECT_EQ(code("sendData", {"rd", remote[0]}), "business_frame_before_auth");
  SESSIONS.close_all();
  plain.ended.wait();
  rd.ended.wait();
  EXPECT_EQ(rd.log->snapshot(), (std::vector<std::string>{"remote", "close:closed"}));
  auto sent = plain.log->snapshot();
  EXPECT_EQ(sent.size(), 1u + std::size(not_remote) + 1u) << "refused frames send nothing";
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "remote"), 0);
}

TEST_F(RealMode, CreateSessionChecksOptionsAndIdBeforeTheActor) {
  struct Case {
    Json opts;
    const char* expected;
  };
  std::string id129;
  for (int i = 0; i < 43; ++i)
    id129 += "\xE2\x82\xAC";  // 43 characters, 129 bytes
  const Case cases[] = {
      {"s", "invalid_request"},
      {Json::object(), "invalid_request"},
      {{{"sessionId", 5}}, "invalid_request"},
      {{{"sessionId", "s"}, {"iceTransportPolicy", "none"}}, "invalid_request"},
      {{{"sessionId", ""}}, "invalid_session_id"},
      {{{"sessionId", id129}}, "invalid_session_id"},
      {{{"sessionId", std::string(129, 'a')}}, "invalid_session_id"},
      // The actor's own start-up failure: nothing is registered either.
      {{{"sessionId", std::string(128, 'a')}, {"unknown", 1}, {"iceTransportPolicy", "relay"}},
       "turn_relay_unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code("createSession", {v(c.opts)}), c.expected) << c.opts.dump();
  }
  EXPECT_EQ(SESSIONS.size(), 0u);
}

TEST_F(RealMode, ActorEventsReachListenersWithoutAbsentKeys) {
  auto sink = native::session_event_sink();
  sink(NativeSessionEvent{"early", "state"});  // no listener yet: lost
  auto listener = h.recording_function();
  ASSERT_TRUE(call("onEvent", {Value(listener)}));
  NativeSessionEvent open{"s", "state"};
  open.transport_state = "direct";
  sink(open);
  sink(NativeSessionEvent{"s", "closed", "offline", {}, {}, {}, {}, {}, "closed"});
  ASSERT_TRUE(listener->wait_for(2));
  EXPECT_EQ(
      listener->json_values(),
      (std::vector<Json>{{{"sessionId", "s"}, {"event", "state"}, {"transportState", "direct"}},
                         {{"sessionId", "s"},
                          {"event", "closed"},
                          {"transportState", "offline"},
                          {"code", "closed"}}}));
}

}  // namespace
}  // namespace quillmere::private_link

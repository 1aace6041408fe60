// Headless runs: the class answers from the fake signer.
#include <gtest/gtest.h>

#include "platform/framework/testing/harness.hpp"
#include "src/registry.hpp"

namespace quillmere::priv_auth {
namespace {

using framework::Value;
using framework::testing::Harness;

constexpr const char* kFake = "quillmere-native/priv_auth";

base::Json request(std::uint64_t expires_at) {
  return {{"requestId", "r1"},       {"nodeId", "n1"}, {"runAsUser", "root"},
          {"argv", {"/usr/bin/id"}}, {"cwd", "/"},     {"expiresAt", expires_at}};
}

struct HeadlessPrivAuth : ::testing::Test {
  HeadlessPrivAuth() : h({native_module_entry()}) { EXPECT_TRUE(h.install(kFake)); }
  base::Json call(const char* fn, std::vector<Value> args = {}) {
    auto r = h.call("PrivAuthNative", fn, std::move(args));
    return r ? r->to_json() : base::Json(r.error().message);
  }
  Harness h;
};

TEST_F(HeadlessPrivAuth, KeyIsCreatedThenRotatedThroughAllNumbers) {
  EXPECT_EQ(call("status"), (base::Json{{"supported", true},
                                        {"secureEnclave", true},
                                        {"hasKey", false},
                                        {"biometryType", "face_id"}}));
  const base::Json first = call("ensureKey", {Value::from_json(base::Json::object())});
  EXPECT_EQ(first["hasKey"], true);
  EXPECT_EQ(call("ensureKey", {Value::from_json(base::Json::object())})["keyId"], first["keyId"]);
  std::set<std::string> seen;
  base::Json rotated;
  for (int i = 0; i < 255; ++i) {
    rotated = call("ensureKey", {Value::from_json({{"forceRotate", true}})});
    seen.insert(rotated["keyId"].get<std::string>());
  }
  EXPECT_EQ(seen.size(), 255u) << "every rotation yields a different key";
  EXPECT_EQ(rotated["keyId"], first["keyId"]) << "255 rotations from key 1 return to key 1";
  const base::Json check =
      call("verifyFingerprint", {Value(first["fingerprintSha256"].get<std::string>())});
  EXPECT_EQ(check["matched"], true);
}

TEST_F(HeadlessPrivAuth, SigningFollowsTheClockKeyAndBiometry) {
  EXPECT_EQ(call("signApproval", {Value::from_json(request(1800000000))}), "request_expired");
  EXPECT_EQ(*h.call_fake(kFake, "calls", {}), base::Json::array()) << "expired records nothing";
  EXPECT_EQ(call("signApproval", {Value::from_json(request(1900000000))}), "key_missing");
  ASSERT_TRUE(h.call_fake(kFake, "hasKey", {true}));
  ASSERT_TRUE(h.call_fake(kFake, "biometry", {"failed"}));
  EXPECT_EQ(call("signApproval", {Value::from_json(request(1900000000))}), "biometry_failed");
  ASSERT_TRUE(h.call_fake(kFake, "biometry", {"success"}));
  const base::Json signed_result = call("signApproval", {Value::from_json(request(1900000000))});
  EXPECT_EQ(signed_result["signatureDerB64"], "MAYCAQECAQE=");
  ASSERT_TRUE(h.call_fake(kFake, "now", {1000}));
  EXPECT_TRUE(call("signApproval", {Value::from_json(request(1800000000))}).is_object());
  const base::Json log = *h.call_fake(kFake, "signatures", {});
  ASSERT_EQ(log.size(), 2u);
  base::Json without = log[0];
  EXPECT_EQ(without["canonJson"], R"({"argv":["/usr/bin/id"],"cwd":"/","node_id":"n1"})");
  without.erase("canonJson");
  EXPECT_EQ(without, signed_result);
  EXPECT_EQ(*h.call_fake(kFake, "calls", {}),
            (base::Json{"signApproval", "signApproval", "signApproval", "signApproval"}));
}

TEST_F(HeadlessPrivAuth, ActionsRefuseWrongArguments) {
  struct Case {
    const char* action;
    std::vector<base::Json> args;
    const char* code;
  };
  const Case cases[] = {
      {"now", {-1}, "invalid clock"},       {"now", {1.5}, "invalid clock"},
      {"hasKey", {"yes"}, "invalid flag"},  {"biometry", {"maybe"}, "invalid biometry"},
      {"biometry", {}, "invalid biometry"}, {"nope", {}, "unknown fake action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(h.call_fake(kFake, c.action, c.args).error().code, c.code);
  }
}

TEST_F(HeadlessPrivAuth, InstallingAgainForgetsEverything) {
  call("ensureKey", {Value::from_json(base::Json::object())});
  EXPECT_TRUE(h.install(kFake));
  EXPECT_EQ(*h.call_fake(kFake, "calls", {}), base::Json::array());
  EXPECT_EQ(call("status")["hasKey"], false);
}

}  // namespace
}  // namespace quillmere::priv_auth

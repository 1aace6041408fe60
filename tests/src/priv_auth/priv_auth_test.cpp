// The class as this platform answers it: no approval key.
#include <gtest/gtest.h>

#include "platform/framework/testing/harness.hpp"
#include "src/registry.hpp"

namespace quillmere::priv_auth {
namespace {

using framework::CallError;
using framework::Value;
using framework::testing::Harness;

std::string code_of(const framework::Settled& r) {
  return r ? "ok" : r.error().message;
}

TEST(PrivAuthNative, ReportsItselfUnsupported) {
  Harness h({native_module_entry()});
  EXPECT_EQ(h.call("PrivAuthNative", "status", {})->to_json(),
            (base::Json{{"supported", false},
                        {"secureEnclave", false},
                        {"hasKey", false},
                        {"biometryType", "none"}}));
  struct Case {
    const char* fn;
    std::vector<Value> args;
    const char* code;
  };
  const Case cases[] = {
      {"ensureKey", {}, "invalid_options"},
      {"ensureKey", {Value("x")}, "invalid_options"},
      {"ensureKey", {Value::from_json({{"other", 1}})}, "invalid_options"},
      {"ensureKey", {Value::from_json({{"forceRotate", "yes"}})}, "invalid_options"},
      {"ensureKey", {Value::from_json(base::Json::object())}, "secure_enclave_unavailable"},
      {"ensureKey", {Value::from_json({{"forceRotate", true}})}, "secure_enclave_unavailable"},
      {"ensureKey", {Value::from_json({true})}, "secure_enclave_unavailable"},
      {"signApproval", {Value("not even a request")}, "secure_enclave_unavailable"},
      {"verifyFingerprint", {Value(std::string(63, 'a'))}, "invalid_fingerprint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    EXPECT_EQ(code_of(h.call("PrivAuthNative", c.fn, c.args)), c.code);
  }
  const std::string expected(64, 'A');
  EXPECT_EQ(h.call("PrivAuthNative", "verifyFingerprint", {Value(expected)})->to_json(),
            (base::Json{{"matched", false},
                        {"hasKey", false},
                        {"expectedFingerprintSha256", std::string(64, 'a')}}));
}

TEST(PrivAuthNative, ConvertsArgumentsBeforeTheBody) {
  Harness h({native_module_entry()});
  auto r = h.call("PrivAuthNative", "verifyFingerprint", {Value(42)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            (CallError{CallError::Kind::type_error,
                       "PrivAuthNative.verifyFingerprint: `expected`: expected a string"}));
}

}  // namespace
}  // namespace quillmere::priv_auth

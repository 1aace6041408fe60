#include "src/local_privacy/envelope.hpp"

#include <gtest/gtest.h>

#include "platform/base/crypto.hpp"
#include "platform/base/hex.hpp"
#include "platform/framework/testing/harness.hpp"
#include "src/registry.hpp"

namespace quillmere::local_privacy {
namespace {

std::string canonical_of(const char* json) {
  std::string out;
  canonical(base::Json::parse(json), out);
  return out;
}

std::string hmac_hex(std::string_view key, std::string_view text) {
  return base::hex_lower(base::hmac_sha256(base::as_bytes(key), base::as_bytes(text)));
}

TEST(Canonical, WritesTheExactTextThatIsSigned) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"({"z":[1,2.50,"x"],"a":{"y":1e20,"b":0.0001,"c":1.5e-7,"B":true}})",
       R"({"a":{"B":true,"b":0.0001,"c":1.5e-07,"y":1e+20},"z":[1,2.5,"x"]})"},
      {"10000000000000000", "10000000000000000"},
      {"10000000000000000.0", "1e+16"},
      {"1e16", "1e+16"},
      {"1e2", "100.0"},
      {"1.0", "1.0"},
      {"-0.0", "-0.0"},
      {"0.5", "0.5"},
      {"2.5e100", "2.5e+100"},
      {"-18446744073709551616", "-1.8446744073709552e+19"},
      {"18446744073709551615", "18446744073709551615"},
      {"\"tab\\t\\u001f/\\u007f\u00e9\"", "\"tab\\t\\u001f/\x7f\xc3\xa9\""},
      {"{}", "{}"},
      {"[null,true,false]", "[null,true,false]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(canonical_of(c.json), c.text);
  }
}

TEST(SignEnvelope, CoversOnlyTheKeptMembersInCanonicalForm) {
  const std::string key = "k3y";
  const std::string code = *sign_envelope(R"({"b":1,"a":"x"})", key);
  EXPECT_EQ(code, hmac_hex(key, R"({"a":"x","b":1})"));
  EXPECT_EQ(*sign_envelope(" { \"a\" : \"x\", \"signature\": 1, \"command\": 2, \"cmd\": 3, "
                           "\"action\": 4, \"b\": 1 } ",
                           key),
            code);
  EXPECT_NE(*sign_envelope(R"({"a":"x","b":1,"n":{"signature":1}})", key), code);
  EXPECT_EQ(*sign_envelope(R"({"cmd":"x","signature":"y"})", key), hmac_hex(key, "{}"));
  EXPECT_EQ(*sign_envelope(R"({"a":"old","a":"x","b":1})", key), code) << "a later repeat wins";
  const std::string long_key(65, 'k');
  const auto digest = base::sha256(base::as_bytes(long_key));
  EXPECT_EQ(*sign_envelope("{}", long_key), hmac_hex(base::as_text(digest), "{}"))
      << "keys longer than a block are hashed first";
}

TEST(SignEnvelope, RefusesInOrder) {
  struct Case {
    const char* envelope;
    const char* key;
    const char* code;
  };
  const Case cases[] = {
      {"not json", "", "missing_key"},
      {"not json", "k", "invalid_json"},
      {"{\"a\":1} trailing", "k", "invalid_json"},
      {"[1]", "k", "invalid_envelope"},
      {"\"text\"", "k", "invalid_envelope"},
      {"7", "k", "invalid_envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    EXPECT_EQ(sign_envelope(c.envelope, c.key).error().code, c.code);
  }
  EXPECT_EQ(sign_envelope(std::string(200, '[') + std::string(200, ']'), "k").error().code,
            "invalid_json")
      << "nesting is bounded";
}

TEST(SignEnvelope, IsTheClassFunction) {
  framework::testing::Harness h({native_module_entry()});
  auto r = h.call("LocalPrivacyNative", "signEnvelope",
                  {framework::Value(R"({"b":1,"a":"x"})"), framework::Value("k3y")});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, framework::Value(hmac_hex("k3y", R"({"a":"x","b":1})")));
  auto missing =
      h.call("LocalPrivacyNative", "signEnvelope", {framework::Value("{}"), framework::Value("")});
  EXPECT_EQ(missing.error().message, "missing_key");
}

}  // namespace
}  // namespace quillmere::local_privacy

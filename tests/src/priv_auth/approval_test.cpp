#include "src/priv_auth/approval.hpp"

#include <gtest/gtest.h>

#include "platform/base/hex.hpp"

namespace quillmere::priv_auth {
namespace {

base::Json valid_request() {
  return {{"requestId", "req:1"},         {"nodeId", "node7"}, {"runAsUser", "root"},
          {"argv", {"/bin/echo", "a b"}}, {"cwd", "/tmp"},     {"expiresAt", 1900000000}};
}

TEST(CanonicalCommand, WritesTheExactBytesThatGetHashed) {
  auto c = canonical_command({"/bin/echo", "a b"}, "/tmp", "node7");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, R"({"argv":["/bin/echo","a b"],"cwd":"/tmp","node_id":"node7"})");
  EXPECT_EQ(c->size(), 59u);
  auto escaped = canonical_command({"/x", std::string("q\"\\/\x7f\x01\t", 7)}, "/", "n");
  EXPECT_EQ(*escaped,
            "{\"argv\":[\"/x\",\"q\\\"\\\\/\x7f\\u0001\\t\"],\"cwd\":\"/\",\"node_id\":\"n\"}");
}

TEST(CanonicalCommand, RefusesUnsafePathsAndArguments) {
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    bool ok;
  };
  const Case cases[] = {
      {{"/bin/x"}, "/srv/./x", true},
      {{"/bin/x"}, "/srv//x", true},
      {{"/bin/x", ""}, "/", true},
      {{"/bin/x"}, "/srv/../etc", false},
      {{"/bin/x"}, "/srv/..", false},
      {{"echo"}, "/", false},
      {{}, "/", false},
      {{""}, "/", false},
      {{"/bin/x", std::string("a\0b", 3)}, "/", false},
      {{"/bin/x"}, "tmp", false},
      {{"/bin/x"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    EXPECT_EQ(canonical_command(c.argv, c.cwd, "node").has_value(), c.ok);
  }
}

TEST(Challenge, ParsesObjectAndArrayFormsAndBuildsTheSignedText) {
  auto c = Challenge::parse(valid_request(), 1800000000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->signed_text(),
            "quillmere-priv-v1\nreq:1\nnode7\nroot\n" + c->argv_digest() + "\n1900000000");
  EXPECT_EQ(c->argv_digest().size(), 64u);
  base::Json array = {"req:1", "node7", "root", {"/bin/echo", "a b"}, "/tmp", 1900000000, nullptr};
  auto from_array = Challenge::parse(array, 1800000000);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->signed_text(), c->signed_text());
}

TEST(Challenge, RefusesMalformedRequestsBeforeExpiry) {
  const auto with = [](const char* key, base::Json value) {
    base::Json r = valid_request();
    r[key] = std::move(value);
    return r;
  };
  base::Json no_reason = valid_request();
  struct Case {
    const char* name;
    base::Json request;
    std::uint64_t now;
    const char* expected;  // error code, or "" for success
  };
  const Case cases[] = {
      {"colon in request id", with("requestId", "a:b"), 1, ""},
      {"null prompt reason", with("promptReason", nullptr), 1, ""},
      {"request id of 129", with("requestId", std::string(129, 'a')), 1, "invalid_request"},
      {"slash in request id", with("requestId", "a/b"), 1, "invalid_request"},
      {"colon in run-as user", with("runAsUser", "a:b"), 1, "invalid_request"},
      {"unknown key", with("extra", 1), 1, "invalid_request"},
      {"zero expiry", with("expiresAt", 0), 1, "invalid_request"},
      {"fractional expiry", with("expiresAt", 1.5), 1, "invalid_request"},
      {"expired and malformed", with("runAsUser", ""), 2000000000, "invalid_request"},
      {"expiry equal to now", valid_request(), 1900000000, "request_expired"},
      {"short array", base::Json::array({"a", "b"}), 1, "invalid_request"},
      {"not an object", "x", 1, "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Challenge::parse(c.request, c.now);
    EXPECT_EQ(r ? "" : r.error().code, c.expected);
  }
}

TEST(KeyStatus, DescribesAPointInItsFiveForms) {
  base::Bytes point(65, 0x11);
  point[0] = 0x04;
  auto s = key_status(base::ByteView(point), "face_id");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["keyId"].get<std::string>().size(), 19u);
  EXPECT_EQ((*s)["keyId"].get<std::string>().substr(0, 3), "pk_");
  EXPECT_EQ((*s)["publicKeyX963B64"].get<std::string>().size(), 88u);
  EXPECT_EQ((*s)["publicKeySpkiB64"].get<std::string>().substr(0, 36),
            "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE");
  EXPECT_EQ((*s)["publicKeySpkiB64"].get<std::string>().size(), 124u);
  EXPECT_EQ((*s)["fingerprintDisplay"].get<std::string>().size(), 79u);
  EXPECT_EQ((*s)["hasKey"], true);
  base::Bytes short_point(64, 0x04);
  base::Bytes compressed(65, 0x02);
  EXPECT_EQ(key_status(base::ByteView(short_point), "x").error().code, "invalid_public_key");
  EXPECT_EQ(key_status(base::ByteView(compressed), "x").error().code, "invalid_public_key");
}

TEST(Verify, MatchesOnlyTheSameFingerprintInEitherCase) {
  base::Bytes point(65, 0x22);
  point[0] = 0x04;
  const base::Json status = *key_status(base::ByteView(point), "face_id");
  const std::string fp = status["fingerprintSha256"];
  std::string upper = fp;
  for (auto& ch : upper) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  EXPECT_EQ((*verify(status, upper))["matched"], true);
  std::string other = fp;
  other[63] = other[63] == '0' ? '1' : '0';
  EXPECT_EQ((*verify(status, other))["matched"], false);
  const base::Json none = *verify(unsupported(), fp);
  EXPECT_EQ(none,
            (base::Json{{"matched", false}, {"hasKey", false}, {"expectedFingerprintSha256", fp}}));
  EXPECT_EQ(verify(status, fp.substr(1)).error().code, "invalid_fingerprint");
  EXPECT_EQ(verify(status, "g" + fp.substr(1)).error().code, "invalid_fingerprint");
}

TEST(SignedResult, CarriesTheKeyDigestsAndSignature) {
  auto c = *Challenge::parse(valid_request(), 1800000000);
  base::Bytes point(65, 0x01);
  point[0] = 0x04;
  const base::Bytes sig = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
  auto r = c.signed_result(point, sig, 1800000000);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["signatureDerB64"], "MAYCAQECAQE=");
  EXPECT_EQ((*r)["signedAt"], 1800000000);
  EXPECT_EQ((*r)["argvDigest"], c.argv_digest());
  EXPECT_EQ(c.signed_result(point, sig, 1900000000).error().code, "request_expired");
}

}  // namespace
}  // namespace quillmere::priv_auth

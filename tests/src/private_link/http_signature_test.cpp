#include "src/private_link/http_signature.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/base/base64.hpp"
#include "platform/base/hex.hpp"
#include "src/private_link/crypto.hpp"
#include "tests/src/private_link/crypto_fixtures.hpp"

namespace quillmere::private_link {
namespace {

using namespace fixtures;

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/crypto/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The request of tests/data/crypto/http_signature_base.txt.
struct Request {
  std::string key_id = DEVICE_A;
  std::string method = "post";
  std::string path = "/api/private-link/v1/sessions/offer";
  std::string authorization = "  Bearer tok.en-123 \t";
  std::string body = R"({"hello": "world"})";
  std::optional<std::uint64_t> created = 1700000000;
  std::optional<std::string> nonce = std::string(NONCE);

  base::Result<SignedHttpHeaders> sign() const {
    std::optional<std::string_view> n;
    if (nonce) {
      n = *nonce;
    }
    return sign_http_request(key_a(), key_id, method, path, authorization, body, created, n);
  }
};

TEST(SignHttpRequest, ProducesTheGoldenFieldsOverTheFixtureBase) {
  const std::string base = read_fixture("http_signature_base.txt");
  auto signed_headers = Request{}.sign();
  ASSERT_TRUE(signed_headers);
  const auto& h = *signed_headers;
  EXPECT_EQ(h.content_digest, "sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=:");
  EXPECT_EQ(h.signature_input,
            R"(sig1=("@method" "@path" "authorization" "content-digest");created=1700000000;)"
            R"(nonce="c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f";)"
            R"(keyid="6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";alg="ed25519")");
  EXPECT_EQ(h.signature,
            "sig1=:jFWHH7xWGliAkvRniO9qqSwMCfZ4Z+xVu9KPKELG6EiW97fdCgs4cEBvvzlx8WPug+gMFyvU5bBxs6Sn"
            "iHqjAg==:");
  EXPECT_EQ(h.key_id, DEVICE_A);
  EXPECT_EQ(h.nonce, NONCE);
  EXPECT_EQ(h.created, 1700000000u);

  const std::string params = h.signature_input.substr(5);
  EXPECT_EQ(build_rfc9421_signature_base("POST", "/api/private-link/v1/sessions/offer",
                                         "Bearer tok.en-123", h.content_digest, params),
            base);
  auto raw = base::base64_decode(h.signature.substr(6, 88));
  ASSERT_TRUE(raw);
  EXPECT_TRUE(key_a().verifying_key().verify(base::as_bytes(base), *raw));

  // Ed25519 is deterministic: the same inputs give the same fields every time.
  auto again = Request{}.sign();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signature_input, h.signature_input);
  EXPECT_EQ(again->signature, h.signature);
}

TEST(SignHttpRequest, ContentDigestFollowsRfc9530) {
  EXPECT_EQ(content_digest_header(R"({"hello": "world"})"),
            "sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=:");
  EXPECT_EQ(content_digest_header(""), "sha-256=:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=:");
  EXPECT_NE(content_digest_header(R"({"hello": "world!"})"),
            content_digest_header(R"({"hello": "world"})"));
}

// RFC 9421 §B.2.6 signs its own signature base with test-key-ed25519 (§B.1.4); our signer must
// give the published signature over the same bytes.
TEST(SignHttpRequest, Ed25519SignerReproducesRfc9421B26) {
  auto key = Ed25519SigningKey::from_seed(
      base::hex_decode("9f8362f87a484a954e6e740c5b4c0e84229139a20aa8ab56ff66586f6a7d29c5").value());
  ASSERT_TRUE(key);
  EXPECT_EQ(encode_public_key_b64url(key->public_key_bytes()),
            "JrQLj5P_89iXES9-vFgrIy29clF9CC_oPPsw3c5D0bs");
  const std::string base =
      "\"date\": Tue, 20 Apr 2021 02:07:55 GMT\n\"@method\": POST\n\"@path\": /foo\n"
      "\"@authority\": example.com\n\"content-type\": application/json\n"
      "\"content-length\": 18\n\"@signature-params\": (\"date\" \"@method\" \"@path\" "
      "\"@authority\" \"content-type\" \"content-length\");created=1618884473;"
      "keyid=\"test-key-ed25519\"";
  EXPECT_EQ(
      base::base64_encode(key->sign(base::as_bytes(base))),
      "wqcAqbmYJ2ji2glfAMaRy4gruYYnx2nEFN2HN6jrnDnQCK1u02Gb04v9EDgwUPiu4A0w6vuQv5lIp5WPpBKRCw==");
}

TEST(SignHttpRequest, AcceptsTheEdgesOfEachRule) {
  struct Case {
    const char* name;
    void (*edit)(Request&);
  };
  const Case cases[] = {
      {"method in lower case", [](Request&) {}},
      {"method in mixed case", [](Request& r) { r.method = "PoSt"; }},
      {"path that is only the prefix", [](Request& r) { r.path = "/api/private-link/v1/"; }},
      {"non-ASCII path", [](Request& r) { r.path = "/api/private-link/v1/caf\u00e9"; }},
      {"one-character token", [](Request& r) { r.authorization = "Bearer x"; }},
      {"nonce in upper case", [](Request& r) { r.nonce = "C3D4E5F6-A7B8-4C9D-8E0F-1A2B3C4D5E6F"; }},
      {"created zero", [](Request& r) { r.created = 0; }},
      {"created at the top of the range", [](Request& r) { r.created = UINT64_MAX; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    c.edit(r);
    auto h = r.sign();
    ASSERT_TRUE(h) << h.error().code;
    EXPECT_NE(h->signature_input.find(";created=" + std::to_string(*r.created) + ";nonce=\"" +
                                      *r.nonce + "\";"),
              std::string::npos);
  }
}

TEST(SignHttpRequest, RefusesBadRequestsInCheckingOrder) {
  struct Case {
    const char* name;
    void (*edit)(Request&);
    const char* code;
  };
  const Case cases[] = {
      {"key id not a uuid", [](Request& r) { r.key_id = "device-1"; }, "invalid_key_id"},
      {"key id before method",
       [](Request& r) {
         r.key_id = "6f1c2d3e-4b5a-1c7d-8e9f-0a1b2c3d4e5f";
         r.method = "GET";
       },
       "invalid_key_id"},
      {"PUT", [](Request& r) { r.method = "PUT"; }, "invalid_http_method"},
      {"GET", [](Request& r) { r.method = "GET"; }, "invalid_http_method"},
      {"method with space", [](Request& r) { r.method = "POST "; }, "invalid_http_method"},
      {"prefix without last slash", [](Request& r) { r.path = "/api/private-link/v1"; },
       "invalid_http_path"},
      {"version 2 prefix", [](Request& r) { r.path = "/api/private-link/v2/sessions"; },
       "invalid_http_path"},
      {"query string", [](Request& r) { r.path += "?a=1"; }, "invalid_http_path"},
      {"fragment", [](Request& r) { r.path += "#top"; }, "invalid_http_path"},
      {"line feed in path", [](Request& r) { r.path += "\nx"; }, "invalid_http_path"},
      {"U+0085 in path", [](Request& r) { r.path += "\u0085"; }, "invalid_http_path"},
      {"DEL in path", [](Request& r) { r.path += "\x7f"; }, "invalid_http_path"},
      {"invalid UTF-8 in path", [](Request& r) { r.path += "\xc3"; }, "invalid_http_path"},
      {"leading space in path", [](Request& r) { r.path = " " + r.path; }, "invalid_http_path"},
      {"bare scheme", [](Request& r) { r.authorization = "Bearer "; }, "invalid_authorization"},
      {"bare scheme padded", [](Request& r) { r.authorization = "  Bearer   "; },
       "invalid_authorization"},
      {"lower-case scheme", [](Request& r) { r.authorization = "bearer abc"; },
       "invalid_authorization"},
      {"basic authentication", [](Request& r) { r.authorization = "Basic dXNlcjpwYXNz"; },
       "invalid_authorization"},
      {"line feed in token", [](Request& r) { r.authorization = "Bearer a\n\"x\": y"; },
       "invalid_authorization"},
      {"path before authorization",
       [](Request& r) {
         r.path = "/";
         r.authorization = "";
       },
       "invalid_http_path"},
      {"nonce version 1", [](Request& r) { r.nonce = "c3d4e5f6-a7b8-1c9d-8e0f-1a2b3c4d5e6f"; },
       "invalid_nonce"},
      {"nonce without hyphens", [](Request& r) { r.nonce = "c3d4e5f6a7b84c9d8e0f1a2b3c4d5e6f"; },
       "invalid_nonce"},
      {"authorization before nonce",
       [](Request& r) {
         r.authorization = "Token x";
         r.nonce = "x";
       },
       "invalid_authorization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    c.edit(r);
    auto h = r.sign();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().code, c.code);
  }
}

TEST(SignHttpRequest, FillsInClockAndNonceWhenAbsent) {
  Request r;
  r.created.reset();
  r.nonce.reset();
  const std::uint64_t before = now_unix_sec();
  auto a = r.sign();
  auto b = r.sign();
  const std::uint64_t after = now_unix_sec();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_valid_uuid_v4(a->nonce));
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->signature, b->signature);
  EXPECT_GE(a->created, before);
  EXPECT_LE(a->created, after);
  EXPECT_EQ(a->content_digest, b->content_digest);
}

}  // namespace
}  // namespace quillmere::private_link

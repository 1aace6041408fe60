#include "src/private_link/dtls_fingerprint.hpp"

#include <gtest/gtest.h>

namespace quillmere::private_link {
namespace {

std::string pairs(const std::string& pair, int count, const std::string& sep = ":") {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += (i ? sep : "") + pair;
  }
  return out;
}

TEST(CanonicalDtlsFingerprint, NormalisesOrNamesTheFault) {
  const std::string canonical = "sha-256 " + pairs("AB", 32);
  struct Case {
    std::string input;
    std::string expected;  // canonical text or error code
  };
  const Case cases[] = {
      {" \tSHA-256   " + pairs("ab", 32) + "\n", canonical},
      {canonical, canonical},
      {"sha-256 " + pairs("ab", 32) + ":", "invalid_dtls_fingerprint"},
      {"sha-256 " + pairs("ab", 31) + ":a", "invalid_dtls_fingerprint"},
      {"sha-256 " + pairs("ab", 31) + ":abc", "invalid_dtls_fingerprint"},
      {"sha-256 " + pairs("ab", 31), "invalid_dtls_fingerprint"},
      {"sha-256\t" + pairs("ab", 32), "invalid_dtls_fingerprint"},
      {"sha-256 " + pairs("zz", 32), "invalid_dtls_fingerprint"},
      {"sha-1 " + pairs("ab", 20), "unsupported_dtls_fingerprint_alg"},
      {"sha-512 " + pairs("ab", 64), "unsupported_dtls_fingerprint_alg"},
      {"", "invalid_dtls_fingerprint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = canonical_dtls_fingerprint(c.input);
    EXPECT_EQ(r ? *r : r.error().code, c.expected);
  }
}

}  // namespace
}  // namespace quillmere::private_link

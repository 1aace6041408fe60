#include "src/private_link/signing_key.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/hex.hpp"

namespace quillmere::private_link {
namespace {

base::Bytes hex(std::string_view text) {
  return base::hex_decode(text).value();
}

// RFC 8032 §7.1, TESTs 1 to 3.
struct Rfc8032Case {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
const Rfc8032Case kRfc8032[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519SigningKey, MatchesRfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.name);
    auto key = Ed25519SigningKey::from_seed(hex(c.seed));
    ASSERT_TRUE(key);
    EXPECT_EQ(base::hex_lower(key->public_key_bytes()), c.public_key);
    const base::Bytes message = hex(c.message);
    const Ed25519Signature sig = key->sign(message);
    EXPECT_EQ(base::hex_lower(sig), c.signature);
    EXPECT_TRUE(key->verifying_key().verify(message, sig));
    EXPECT_EQ(base::hex_lower(key->seed().view()), c.seed);

    base::Bytes tampered = message;
    tampered.push_back(0);
    EXPECT_FALSE(key->verifying_key().verify(tampered, sig));
  }
}

TEST(Ed25519SigningKey, RefusesSeedsOfOtherLengths) {
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(n);
    auto key = Ed25519SigningKey::from_seed(base::Bytes(n, 7));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, "invalid_seed");
  }
}

TEST(Ed25519SigningKey, GeneratedKeysDifferAndSurviveAMove) {
  auto a = Ed25519SigningKey::generate();
  auto b = Ed25519SigningKey::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key_bytes(), b->public_key_bytes());

  const Ed25519PublicKey public_key = a->public_key_bytes();
  Ed25519SigningKey moved = std::move(*a);
  EXPECT_EQ(moved.public_key_bytes(), public_key);
  moved = std::move(*b);  // the old secret is wiped and released here
  const auto msg = base::as_bytes("m");
  EXPECT_TRUE(moved.verifying_key().verify(msg, moved.sign(msg)));
}

// RFC 8032 §5.1.3 decoding: which 32-byte strings are points.
TEST(Ed25519VerifyingKey, AcceptsExactlyTheEncodingsOfCurvePoints) {
  struct Case {
    const char* name;
    const char* bytes;
    bool point;
  };
  const Case cases[] = {
      {"rfc8032 test1 key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       true},
      {"y=3", "0300000000000000000000000000000000000000000000000000000000000000", true},
      {"y=2 has no x", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"y=7 has no x", "0700000000000000000000000000000000000000000000000000000000000000", false},
      {"y=2^255-1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y=p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y=p+1 (1 mod p)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       false},
      // Small-order points decode; strict verification refuses them (below).
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"order 2 (y=-1)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"order 4 (y=0)", "0000000000000000000000000000000000000000000000000000000000000000", true},
      {"order 4, negated", "0000000000000000000000000000000000000000000000000000000000000080",
       true},
      {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true},
      {"order 8, other", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true},
      // x = 0 has only the encoding without the sign bit.
      {"identity with sign bit", "0100000000000000000000000000000000000000000000000000000000000080",
       false},
      {"y=-1 with sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = Ed25519VerifyingKey::from_bytes(hex(c.bytes));
    EXPECT_EQ(key.has_value(), c.point);
    if (!key) {
      EXPECT_EQ(key.error().code, "invalid_public_key");
    }
  }
  for (std::size_t n : {0u, 31u, 33u}) {
    auto key = Ed25519VerifyingKey::from_bytes(base::Bytes(n, 3));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, "invalid_public_key");
  }
}

TEST(Ed25519VerifyingKey, EveryDerivedPublicKeyDecodes) {
  for (int i = 0; i < 64; ++i) {
    auto key = Ed25519SigningKey::generate();
    ASSERT_TRUE(key);
    EXPECT_TRUE(Ed25519VerifyingKey::from_bytes(key->public_key_bytes()));
  }
}

TEST(Ed25519VerifyingKey, VerificationIsStrict) {
  // With the identity as key and R = identity, S = 0, the verification equation holds for every
  // message; only a check for small-order keys refuses it.
  auto identity = Ed25519VerifyingKey::from_bytes(
      hex("0100000000000000000000000000000000000000000000000000000000000000"));
  ASSERT_TRUE(identity);
  base::Bytes trivial(64, 0);
  trivial[0] = 1;
  EXPECT_FALSE(identity->verify(base::as_bytes("anything"), trivial));

  // S + L instead of S: the same point equation, but a non-canonical (malleated) signature.
  const auto& t1 = kRfc8032[0];
  auto key = Ed25519VerifyingKey::from_bytes(hex(t1.public_key));
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->verify({}, hex(t1.signature)));
  EXPECT_FALSE(key->verify(
      {}, hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb"
              "3013fbf29380d25bf5f0595bbe24655141438e7a101b")));

  base::Bytes short_sig = hex(t1.signature);
  short_sig.pop_back();
  EXPECT_FALSE(key->verify({}, short_sig));
}

}  // namespace
}  // namespace quillmere::private_link

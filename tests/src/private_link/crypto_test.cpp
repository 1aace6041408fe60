#include "src/private_link/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/base64.hpp"
#include "platform/base/hex.hpp"
#include "tests/src/private_link/crypto_fixtures.hpp"

namespace quillmere::private_link {
namespace {

using namespace fixtures;

std::string code_of(const base::Error& e) {
  return e.code;
}

TEST(NoControlChars, FollowsTheFreeTextRule) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"256 bytes", std::string(256, 'a'), true},
      {"257 bytes", std::string(257, 'a'), false},
      {"leading space", " a", false},
      {"trailing space", "a ", false},
      {"inner space", "two words", true},
      {"U+0085", "a\u0085b", false},
      {"U+007F",
       "a\x7f"
       "b",
       false},
      {"tab inside", "a\tb", false},
      {"no-break space first", "\u00a0a", false},
      {"no-break space last", "a\u00a0", false},
      {"invalid UTF-8", "a\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(no_control_chars(c.text, 256), c.ok);
  }
}

TEST(IsValidUuidV4, AcceptsOnlyTheHyphenatedVersion4Form) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"6F1C2D3E-4B5A-4C7D-8E9F-0A1B2C3D4E5F", true},
      {"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f", true},
      {"6f1c2d3e4b5a4c7d8e9f0a1b2c3d4e5f", false},
      {"{6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f}", false},
      {"urn:uuid:6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f", false},
      {"6f1c2d3e-4b5a-1c7d-8e9f-0a1b2c3d4e5f", false},  // version 1
      {"00000000-0000-0000-0000-000000000000", false},  // nil
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_uuid_v4(c.text), c.ok);
  }
  auto generated = generate_uuid_v4();
  ASSERT_TRUE(generated);
  EXPECT_TRUE(is_valid_uuid_v4(*generated));
}

TEST(PublicKeyText, RoundTripsAndRefusesEveryOtherText) {
  auto key = decode_public_key_b64url(KEY_A_TEXT);
  ASSERT_TRUE(key);
  EXPECT_EQ(base::hex_lower(key->bytes()), KEY_A_HEX);
  EXPECT_EQ(encode_public_key_b64url(key->bytes()), KEY_A_TEXT);

  const std::string a(KEY_A_TEXT);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case bad[] = {
      {"padded to 44", a + "="},
      {"42 characters", a.substr(0, 42)},
      {"standard alphabet +", "+" + a.substr(1)},
      {"standard alphabet /", a.substr(0, 42) + "/"},
      // 'o' ends the text with unused bits 00; 'p' sets the lowest of them.
      {"non-zero trailing bits", a.substr(0, 42) + "p"},
      {"not a curve point (y=2)", "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {"y = p, not canonical", "7f_______________________________________38"},
      {"space inside", a.substr(0, 20) + " " + a.substr(21)},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = decode_public_key_b64url(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_public_key");
    EXPECT_EQ(code_of(short_key_fingerprint(c.text).error()), "invalid_public_key");
  }
}

TEST(ShortKeyFingerprint, IsTheFirstEightDigestBytesInGroups) {
  EXPECT_EQ(short_key_fingerprint(KEY_A_TEXT).value(), KEY_A_FINGERPRINT);
  EXPECT_EQ(short_key_fingerprint(KEY_B_TEXT).value(), KEY_B_FINGERPRINT);
}

struct SasArgs {
  std::string enterprise = "acme";
  std::string user = "alice@example.com";
  std::string project = "Launch plan";
  std::string pair_id = "pair-0001";
  std::string local_id = DEVICE_A;
  std::string local_key = KEY_A_TEXT;
  std::string peer_id = DEVICE_B;
  std::string peer_key = KEY_B_TEXT;

  base::Result<SasResult> run() const {
    return compute_sas(enterprise, user, project, pair_id, local_id, local_key, peer_id, peer_key);
  }
  SasArgs swapped() const {
    SasArgs s = *this;
    std::swap(s.local_id, s.peer_id);
    std::swap(s.local_key, s.peer_key);
    return s;
  }
};

TEST(ComputeSas, MatchesTheGoldenCodeFromEitherSide) {
  const SasArgs args;
  auto a = args.run();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code, "384-810");
  EXPECT_EQ(a->local_fingerprint, KEY_A_FINGERPRINT);
  EXPECT_EQ(a->peer_fingerprint, KEY_B_FINGERPRINT);

  auto b = args.swapped().run();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->code, a->code);
  EXPECT_EQ(b->local_fingerprint, KEY_B_FINGERPRINT);

  SasArgs zeros;
  zeros.pair_id = "pair-77";
  EXPECT_EQ(zeros.run().value().code, "055-014");
}

TEST(ComputeSas, ChangesWithEveryBoundValue) {
  const std::string base_code = SasArgs{}.run().value().code;
  std::vector<SasArgs> variants(4);
  variants[0].pair_id = "pair-0002";
  variants[1].project = "Launch plan 2";
  variants[2].local_key = KEY_C_TEXT;
  variants[3].peer_key = KEY_C_TEXT;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = variants[i].run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code.size(), SAS_CODE_CHARS);
    EXPECT_NE(r->code, base_code);
  }
}

TEST(ComputeSas, ChecksScopeThenDeviceIdsThenKeys) {
  struct Case {
    const char* name;
    void (*edit)(SasArgs&);
    const char* code;
  };
  const Case cases[] = {
      {"bad pair id and bad key",
       [](SasArgs& a) {
         a.pair_id = "";
         a.peer_key = "x";
       },
       "invalid_sas_scope"},
      {"enterprise with newline", [](SasArgs& a) { a.enterprise = "ac\nme"; }, "invalid_sas_scope"},
      {"bad device id and bad key",
       [](SasArgs& a) {
         a.peer_id = "not-a-uuid";
         a.local_key = "x";
       },
       "invalid_device_id"},
      {"local id version 1",
       [](SasArgs& a) { a.local_id = "6f1c2d3e-4b5a-1c7d-8e9f-0a1b2c3d4e5f"; },
       "invalid_device_id"},
      {"peer key not a point",
       [](SasArgs& a) { a.peer_key = "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; },
       "invalid_public_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SasArgs a;
    c.edit(a);
    auto r = a.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }
}

// The channel-auth fields of device A signing as offerer to device B.
struct AuthArgs {
  std::string link_id = LINK_ID;
  std::string project = "Launch plan";
  std::string signer = DEVICE_A;
  std::string other = DEVICE_B;
  std::string signer_fp = FINGERPRINT_A;
  std::string other_fp = FINGERPRINT_B;
  std::string role = "offerer";
  std::string nonce = NONCE;

  base::Result<base::Bytes> text() const {
    return channel_auth_signing_bytes(link_id, project, signer, other, signer_fp, other_fp, role,
                                      nonce);
  }
};

TEST(ChannelAuth, SigningTextIsTenLinesWithCanonicalFingerprints) {
  AuthArgs args;
  args.signer_fp = " SHA-256  " + std::string(FINGERPRINT_A).substr(8);  // loose form
  for (char& c : args.signer_fp) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto text = args.text();
  ASSERT_TRUE(text);
  EXPECT_EQ(base::as_text(*text), CHANNEL_AUTH_TEXT);

  auto sig = sign_channel_auth(key_a(), args.link_id, args.project, args.signer, args.other,
                               args.signer_fp, args.other_fp, args.role, args.nonce);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), CHANNEL_AUTH_SIGNATURE_CHARS);
  EXPECT_EQ(*sig, CHANNEL_AUTH_SIGNATURE);
}

TEST(ChannelAuth, SigningTextNamesTheFirstBadField) {
  struct Case {
    const char* name;
    void (*edit)(AuthArgs&);
    const char* code;
  };
  const Case cases[] = {
      {"link id", [](AuthArgs& a) { a.link_id = "x"; }, "invalid_channel_auth_input"},
      {"project empty", [](AuthArgs& a) { a.project = ""; }, "invalid_channel_auth_input"},
      {"project 257 bytes", [](AuthArgs& a) { a.project = std::string(257, 'p'); },
       "invalid_channel_auth_input"},
      {"signer id", [](AuthArgs& a) { a.signer = "x"; }, "invalid_channel_auth_input"},
      {"other id", [](AuthArgs& a) { a.other = "x"; }, "invalid_channel_auth_input"},
      {"nonce version 1", [](AuthArgs& a) { a.nonce = "c3d4e5f6-a7b8-1c9d-8e0f-1a2b3c4d5e6f"; },
       "invalid_channel_auth_input"},
      {"nonce before role",
       [](AuthArgs& a) {
         a.nonce = "x";
         a.role = "host";
       },
       "invalid_channel_auth_input"},
      {"role in upper case", [](AuthArgs& a) { a.role = "Offerer"; }, "invalid_channel_auth_role"},
      {"role before fingerprint",
       [](AuthArgs& a) {
         a.role = "";
         a.signer_fp = "x";
       },
       "invalid_channel_auth_role"},
      {"signer fingerprint sha-1", [](AuthArgs& a) { a.signer_fp = "sha-1 AB:CD"; },
       "unsupported_dtls_fingerprint_alg"},
      {"other fingerprint short", [](AuthArgs& a) { a.other_fp = "sha-256 AB:CD"; },
       "invalid_dtls_fingerprint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthArgs a;
    c.edit(a);
    auto r = a.text();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }
}

// Device B checks what device A (offerer) signed: ids and fingerprints from B's point of view.
struct VerifyArgs {
  std::string peer_key = KEY_A_TEXT;
  std::string link_id = LINK_ID;
  std::string project = "Launch plan";
  std::string peer_id = DEVICE_A;
  std::string local_id = DEVICE_B;
  std::string claimed_peer = FINGERPRINT_A;
  std::string claimed_self = FINGERPRINT_B;
  std::string observed_remote = FINGERPRINT_A;
  std::string actual_local = FINGERPRINT_B;
  std::string peer_role = "offerer";
  std::string nonce = NONCE;
  std::string signature = CHANNEL_AUTH_SIGNATURE;

  base::Status run() const {
    return verify_channel_auth(peer_key, link_id, project, peer_id, local_id, claimed_peer,
                               claimed_self, observed_remote, actual_local, peer_role, nonce,
                               signature);
  }
};

std::string lower(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

TEST(ChannelAuth, VerifiesOnTheOtherDeviceOrNamesTheFault) {
  struct Case {
    const char* name;
    void (*edit)(VerifyArgs&);
    const char* code;  // empty: verifies
  };
  const Case cases[] = {
      {"as signed", [](VerifyArgs&) {}, ""},
      {"fingerprints in lower case",
       [](VerifyArgs& a) {
         a.claimed_peer = lower(a.claimed_peer);
         a.actual_local = lower(a.actual_local);
       },
       ""},
      {"white space around the signature",
       [](VerifyArgs& a) { a.signature = " \t" + a.signature + "\n"; }, ""},
      {"peer role answerer", [](VerifyArgs& a) { a.peer_role = "answerer"; },
       "channel_auth_signature_invalid"},
      {"other nonce", [](VerifyArgs& a) { a.nonce = "c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e60"; },
       "channel_auth_signature_invalid"},
      {"other key", [](VerifyArgs& a) { a.peer_key = KEY_B_TEXT; },
       "channel_auth_signature_invalid"},
      {"ids not swapped", [](VerifyArgs& a) { std::swap(a.peer_id, a.local_id); },
       "channel_auth_signature_invalid"},
      {"observed remote differs",
       [](VerifyArgs& a) { a.observed_remote = std::string(FINGERPRINT_B); },
       "dtls_fingerprint_mismatch"},
      {"actual local differs", [](VerifyArgs& a) { a.actual_local = std::string(FINGERPRINT_A); },
       "dtls_fingerprint_mismatch"},
      {"mismatch before bad signature",
       [](VerifyArgs& a) {
         a.observed_remote = std::string(FINGERPRINT_B);
         a.signature = "!";
       },
       "dtls_fingerprint_mismatch"},
      {"bad observed fingerprint first", [](VerifyArgs& a) { a.observed_remote = "sha-1 AB"; },
       "unsupported_dtls_fingerprint_alg"},
      {"bad text before bad signature",
       [](VerifyArgs& a) {
         a.peer_role = "viewer";
         a.signature = "!";
       },
       "invalid_channel_auth_role"},
      {"signature without padding",
       [](VerifyArgs& a) { a.signature = a.signature.substr(0, a.signature.size() - 2); },
       "invalid_channel_auth_signature"},
      {"signature of 63 bytes",
       [](VerifyArgs& a) { a.signature = base::base64_encode(base::Bytes(63, 1)); },
       "invalid_channel_auth_signature"},
      {"signature before key",
       [](VerifyArgs& a) {
         a.signature = "";
         a.peer_key = "x";
       },
       "invalid_channel_auth_signature"},
      {"key not a point",
       [](VerifyArgs& a) { a.peer_key = "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; },
       "invalid_public_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VerifyArgs a;
    c.edit(a);
    auto r = a.run();
    EXPECT_EQ(r ? std::string() : r.error().code, c.code);
  }
}

}  // namespace
}  // namespace quillmere::private_link

// Our SRTP/SRTCP against the RFC 3711 key derivation vector and against libsrtp2, an independent
// implementation, in both directions for every profile.

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/hex.hpp"
#include "platform/webrtc/srtp/context.hpp"
#include "platform/webrtc/srtp/errors.hpp"
#include "platform/webrtc/srtp/key_derivation.hpp"
#include "src/private_link/webrtc_crypto/crypto_provider.hpp"
#include "tests/platform/webrtc/srtp/srtp_fixture_packets.hpp"
#include "tests/platform/webrtc/srtp/srtp_fuzz_target.hpp"

namespace webrtc::srtp {
namespace {

base::Bytes hex(std::string_view text) {
  return *base::hex_decode(text);
}

const crypto::CryptoProvider& provider() {
  static const auto p = quillmere::private_link::make_crypto_provider();
  return *p;
}

TEST(SrtpKeyDerivation, Rfc3711AppendixB3) {
  const auto key = hex("e1f97a0d3e018be0d64fa32c06de4139");
  const auto salt = hex("0ec675ad498afeebb6960b3aabe6");
  struct Case {
    KeyLabel label;
    std::size_t length;
    std::string expected;
  } cases[] = {
      {KeyLabel::kRtpEncryption, 16, "c61e7a93744f39ee10734afe3ff7a087"},
      {KeyLabel::kRtpSalt, 14, "30cbbc08863d8c85d49db34a9ae1"},
      {KeyLabel::kRtpAuthentication, 20, "cebe321f6ff7716b6fd4ab49af256a156d38baa4"},
  };
  for (const Case& c : cases) {
    auto derived = derive_session_key(*provider().srtp, key, salt, c.label, c.length);
    ASSERT_TRUE(derived);
    EXPECT_EQ(base::hex_lower(derived->view()), c.expected);
  }
  EXPECT_EQ(
      derive_session_key(*provider().srtp, hex("00"), salt, KeyLabel::kRtpSalt, 14).error().code,
      errors::kBadKey);
}

TEST(SrtpKeyDerivation, ExporterSplitFollowsDtlsRole) {
  // 16-byte keys and 14-byte salts: client key, server key, client salt, server salt.
  base::Bytes material(60);
  for (std::size_t i = 0; i < material.size(); ++i) {
    material[i] = static_cast<std::uint8_t>(i);
  }
  auto client = split_exported_keys(Profile::kAes128CmSha1_80, material, true);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->local.key.view()[0], 0);
  EXPECT_EQ(client->remote.key.view()[0], 16);
  EXPECT_EQ(client->local.salt.view()[0], 32);
  EXPECT_EQ(client->remote.salt.view()[0], 46);
  auto server = split_exported_keys(Profile::kAes128CmSha1_80, material, false);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->local.key.view()[0], 16);
  EXPECT_EQ(server->local.salt.view()[0], 46);
  EXPECT_FALSE(split_exported_keys(Profile::kAeadAes128Gcm, material, true));  // wants 56
}

// ---- libsrtp2 oracle ----

struct ProfileCase {
  const char* name;
  Profile profile;
  void (*rtp_policy)(srtp_crypto_policy_t*);
  void (*rtcp_policy)(srtp_crypto_policy_t*);
};

const ProfileCase kProfiles[] = {
    {"cm_sha1_80", Profile::kAes128CmSha1_80, srtp_crypto_policy_set_rtp_default,
     srtp_crypto_policy_set_rtp_default},
    {"cm_sha1_32", Profile::kAes128CmSha1_32, srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32,
     srtp_crypto_policy_set_rtp_default},
    {"gcm_128", Profile::kAeadAes128Gcm, srtp_crypto_policy_set_aes_gcm_128_16_auth,
     srtp_crypto_policy_set_aes_gcm_128_16_auth},
    {"gcm_256", Profile::kAeadAes256Gcm, srtp_crypto_policy_set_aes_gcm_256_16_auth,
     srtp_crypto_policy_set_aes_gcm_256_16_auth},
};

void PrintTo(const ProfileCase& c, std::ostream* os) {
  *os << c.name;
}

class Oracle {
 public:
  Oracle(const ProfileCase& c, const base::Bytes& key_and_salt, bool inbound) {
    static const bool initialised = srtp_init() == srtp_err_status_ok;
    EXPECT_TRUE(initialised);
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    c.rtp_policy(&policy.rtp);
    c.rtcp_policy(&policy.rtcp);
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    key_ = key_and_salt;
    policy.key = key_.data();
    policy.window_size = 128;
    EXPECT_EQ(srtp_create(&session_, &policy), srtp_err_status_ok);
  }
  ~Oracle() { srtp_dealloc(session_); }
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  srtp_err_status_t run(base::Bytes& packet, bool rtcp, bool protect) {
    const std::size_t size = packet.size();
    packet.resize(size + SRTP_MAX_TRAILER_LEN);
    int len = static_cast<int>(size);
    srtp_err_status_t status;
    if (protect) {
      status = rtcp ? srtp_protect_rtcp(session_, packet.data(), &len)
                    : srtp_protect(session_, packet.data(), &len);
    } else {
      status = rtcp ? srtp_unprotect_rtcp(session_, packet.data(), &len)
                    : srtp_unprotect(session_, packet.data(), &len);
    }
    packet.resize(status == srtp_err_status_ok ? static_cast<std::size_t>(len) : size);
    return status;
  }

 private:
  base::Bytes key_;
  srtp_t session_ = nullptr;
};

base::Bytes rtp_packet(std::uint16_t seq, std::uint32_t ssrc, std::size_t payload, bool ext) {
  base::Bytes p = {0x80,
                   0x66,
                   static_cast<std::uint8_t>(seq >> 8),
                   static_cast<std::uint8_t>(seq),
                   0x00,
                   0x01,
                   0x02,
                   0x03,
                   static_cast<std::uint8_t>(ssrc >> 24),
                   static_cast<std::uint8_t>(ssrc >> 16),
                   static_cast<std::uint8_t>(ssrc >> 8),
                   static_cast<std::uint8_t>(ssrc)};
  if (ext) {
    p[0] |= 0x10;
    const base::Bytes e = {0xbe, 0xde, 0x00, 0x01, 0x10, 0xaa, 0x00, 0x00};
    p.insert(p.end(), e.begin(), e.end());
  }
  for (std::size_t i = 0; i < payload; ++i) {
    p.push_back(static_cast<std::uint8_t>(i * 7 + seq));
  }
  return p;
}

base::Bytes rtcp_packet(std::uint32_t ssrc) {
  // A receiver report with no blocks followed by a PLI.
  return {0x80,
          0xc9,
          0x00,
          0x01,
          static_cast<std::uint8_t>(ssrc >> 24),
          static_cast<std::uint8_t>(ssrc >> 16),
          static_cast<std::uint8_t>(ssrc >> 8),
          static_cast<std::uint8_t>(ssrc),
          0x81,
          0xce,
          0x00,
          0x02,
          0,
          0,
          0,
          1,
          0,
          0,
          0,
          2};
}

class SrtpOracleTest : public ::testing::TestWithParam<ProfileCase> {
 protected:
  base::Bytes key_and_salt() const {
    const ProfileSizes s = profile_sizes(GetParam().profile);
    base::Bytes k(s.master_key + s.master_salt);
    for (std::size_t i = 0; i < k.size(); ++i) {
      k[i] = static_cast<std::uint8_t>(0x31 + 3 * i);
    }
    return k;
  }
  Context ours() const {
    const ProfileSizes s = profile_sizes(GetParam().profile);
    const base::Bytes k = key_and_salt();
    auto c = Context::create(provider(), GetParam().profile, base::ByteView(k).first(s.master_key),
                             base::ByteView(k).subspan(s.master_key));
    EXPECT_TRUE(c);
    return std::move(*c);
  }
};

// Sequence numbers cross 65535 -> 0, so the rollover counter must advance on both sides.
const std::uint16_t kSequences[] = {65530, 65531, 65533, 65532, 65535, 0, 1, 3, 2, 400};

TEST_P(SrtpOracleTest, OursProtectsTheyUnprotect) {
  Context sender = ours();
  Oracle receiver(GetParam(), key_and_salt(), true);
  for (std::uint16_t seq : kSequences) {
    SCOPED_TRACE(seq);
    const base::Bytes plain =
        rtp_packet(seq, 0x11223344, seq % 3 == 0 ? 0 : 37 + seq % 50, seq % 2);
    auto wire = sender.protect_rtp(plain);
    ASSERT_TRUE(wire);
    base::Bytes buffer = *wire;
    ASSERT_EQ(receiver.run(buffer, false, false), srtp_err_status_ok);
    EXPECT_EQ(buffer, plain);
    base::Bytes again = *wire;
    EXPECT_EQ(receiver.run(again, false, false), srtp_err_status_replay_fail);
  }
  for (int i = 0; i < 3; ++i) {
    const base::Bytes plain = rtcp_packet(0x55667788);
    auto wire = sender.protect_rtcp(plain);
    ASSERT_TRUE(wire);
    base::Bytes buffer = *wire;
    ASSERT_EQ(receiver.run(buffer, true, false), srtp_err_status_ok);
    EXPECT_EQ(buffer, plain);
  }
}

TEST_P(SrtpOracleTest, TheyProtectOursUnprotect) {
  Oracle sender(GetParam(), key_and_salt(), false);
  Context receiver = ours();
  std::vector<base::Bytes> sent;
  for (std::uint16_t seq : kSequences) {
    SCOPED_TRACE(seq);
    const base::Bytes plain = rtp_packet(seq, 0x0badcafe, 20 + seq % 40, seq % 2 == 0);
    base::Bytes wire = plain;
    ASSERT_EQ(sender.run(wire, false, true), srtp_err_status_ok);
    auto got = receiver.unprotect_rtp(wire);
    ASSERT_TRUE(got) << got.error().code;
    EXPECT_EQ(*got, plain);
    sent.push_back(wire);
  }
  // Replays, including one of the packets sent before the roll-over, are refused.
  for (const base::Bytes& wire : {sent[0], sent[5], sent.back()}) {
    EXPECT_EQ(receiver.unprotect_rtp(wire).error().code, errors::kReplay);
  }
  // A flipped bit anywhere fails authentication and leaves the stream usable.
  base::Bytes next = rtp_packet(401, 0x0badcafe, 60, false);
  base::Bytes wire = next;
  ASSERT_EQ(sender.run(wire, false, true), srtp_err_status_ok);
  for (std::size_t at : {std::size_t{1}, std::size_t{20}, wire.size() - 1}) {
    base::Bytes bad = wire;
    bad[at] ^= 0x01;
    EXPECT_EQ(receiver.unprotect_rtp(bad).error().code, errors::kAuthFailed);
  }
  EXPECT_TRUE(receiver.unprotect_rtp(wire));

  const base::Bytes rtcp = rtcp_packet(0x0badcafe);
  base::Bytes srtcp = rtcp;
  ASSERT_EQ(sender.run(srtcp, true, true), srtp_err_status_ok);
  auto got = receiver.unprotect_rtcp(srtcp);
  ASSERT_TRUE(got) << got.error().code;
  EXPECT_EQ(*got, rtcp);
  EXPECT_EQ(receiver.unprotect_rtcp(srtcp).error().code, errors::kReplay);
  base::Bytes second = rtcp;
  ASSERT_EQ(sender.run(second, true, true), srtp_err_status_ok);
  base::Bytes bad = second;
  bad[10] ^= 0x80;
  EXPECT_EQ(receiver.unprotect_rtcp(bad).error().code, errors::kAuthFailed);
  EXPECT_TRUE(receiver.unprotect_rtcp(second));
}

TEST_P(SrtpOracleTest, MalformedInputIsRefusedCleanly) {
  Context c = ours();
  EXPECT_EQ(c.protect_rtp(hex("8066")).error().code, errors::kBadPacket);
  EXPECT_EQ(c.protect_rtp(hex("4066000100000000aabbccdd")).error().code, errors::kBadPacket);
  // Extension header claims more words than the packet holds.
  EXPECT_EQ(c.protect_rtp(hex("9066000100000000aabbccddbede0009")).error().code,
            errors::kBadPacket);
  EXPECT_EQ(c.unprotect_rtp(hex("8066000100000000aabbccdd")).error().code, errors::kTooShort);
  EXPECT_EQ(c.unprotect_rtcp(hex("80c90001aabbccdd")).error().code, errors::kTooShort);
  // The same index is never protected twice under one key.
  const base::Bytes p = rtp_packet(7, 1, 10, false);
  ASSERT_TRUE(c.protect_rtp(p));
  EXPECT_EQ(c.protect_rtp(p).error().code, errors::kReplay);
}

// The fuzzer's seeds: our output for fixed packets, byte for byte, which libsrtp also accepts.
TEST_P(SrtpOracleTest, SeedFixturesAreOurExactOutputAndLibsrtpAgrees) {
  for (bool rtcp : {false, true}) {
    SCOPED_TRACE(rtcp ? "rtcp" : "rtp");
    std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/rtp/srtp/" + GetParam().name +
                         (rtcp ? "_rtcp.bin" : "_rtp.bin"),
                     std::ios::binary);
    const base::Bytes file(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(file.size(), 1U);
    const base::Bytes wire(file.begin() + 1, file.end());
    Context ours = testing::fuzz_context(provider(), GetParam().profile);
    const base::Bytes plain = rtcp ? testing::fixture_rtcp() : testing::fixture_rtp();
    EXPECT_EQ((rtcp ? ours.protect_rtcp(plain) : ours.protect_rtp(plain)).value(), wire);
    Oracle receiver(GetParam(), testing::fuzz_key_and_salt(GetParam().profile), true);
    base::Bytes buffer = wire;
    ASSERT_EQ(receiver.run(buffer, rtcp, false), srtp_err_status_ok);
    EXPECT_EQ(buffer, plain);
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpOracleTest, ::testing::ValuesIn(kProfiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SrtpContext, StreamLimitAppliesOnlyToAuthenticatedState) {
  const base::Bytes key(16, 1), salt(14, 2);
  auto sender = Context::create(provider(), Profile::kAes128CmSha1_80, key, salt);
  auto receiver =
      Context::create(provider(), Profile::kAes128CmSha1_80, key, salt, ContextLimits{2});
  ASSERT_TRUE(sender && receiver);
  for (std::uint32_t ssrc = 1; ssrc <= 3; ++ssrc) {
    auto wire = sender->protect_rtp(rtp_packet(1, ssrc, 8, false));
    ASSERT_TRUE(wire);
    base::Bytes forged = *wire;
    forged.back() ^= 1;
    EXPECT_FALSE(receiver->unprotect_rtp(forged));  // forgeries take no slot
    auto got = receiver->unprotect_rtp(*wire);
    if (ssrc <= 2) {
      EXPECT_TRUE(got);
    } else {
      EXPECT_EQ(got.error().code, errors::kTooManyStreams);
    }
  }
  EXPECT_EQ(Context::create(provider(), Profile::kAeadAes128Gcm, key, salt).error().code,
            errors::kBadKey);
}

}  // namespace
}  // namespace webrtc::srtp

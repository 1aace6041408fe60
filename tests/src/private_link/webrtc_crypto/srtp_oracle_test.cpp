// The provider's primitives assembled into SRTP exactly as the stack uses them (RFC 3711 key
// derivation with the single-block function, AES-CM + HMAC-SHA1-80, RFC 7714 AES-GCM) must give
// the packets libsrtp2 produces for the same master key. libsrtp2 serves only as the oracle.

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <vector>

#include "src/private_link/webrtc_crypto/crypto_provider.hpp"

namespace quillmere::private_link {
namespace {

constexpr std::uint32_t kSsrc = 0xCAFEBABE;
constexpr std::uint16_t kSeq = 0x1234;

base::Bytes rtp_packet(std::size_t payload_size) {
  base::Bytes p = {0x80,
                   0x60,
                   kSeq >> 8,
                   kSeq & 0xFF,
                   0x00,
                   0x01,
                   0x02,
                   0x03,
                   (kSsrc >> 24) & 0xFF,
                   (kSsrc >> 16) & 0xFF,
                   (kSsrc >> 8) & 0xFF,
                   kSsrc & 0xFF};
  for (std::size_t i = 0; i < payload_size; ++i) {
    p.push_back(static_cast<std::uint8_t>(i * 13 + 1));
  }
  return p;
}

base::Bytes libsrtp_protect(bool gcm, const base::Bytes& master, const base::Bytes& packet) {
  static const bool initialised = srtp_init() == srtp_err_status_ok;
  EXPECT_TRUE(initialised);
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  if (gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  }
  policy.ssrc.type = ssrc_specific;
  policy.ssrc.value = kSsrc;
  base::Bytes key = master;
  policy.key = key.data();
  srtp_t session = nullptr;
  EXPECT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
  base::Bytes buf = packet;
  buf.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
  int len = static_cast<int>(packet.size());
  EXPECT_EQ(srtp_protect(session, buf.data(), &len), srtp_err_status_ok);
  srtp_dealloc(session);
  buf.resize(static_cast<std::size_t>(len));
  return buf;
}

// RFC 3711 §4.3.1 with key_derivation_rate 0: x = label at byte 7 XOR the 14-byte salt (a
// 12-byte GCM salt is zero-extended, RFC 7714 §11); blocks of AES(master_key, x || counter).
base::Bytes derive(const PureSrtpProvider& p, base::ByteView master_key, base::ByteView salt,
                   std::uint8_t label, std::size_t size) {
  base::Bytes out;
  for (std::uint16_t block = 0; out.size() < size; ++block) {
    std::uint8_t x[16] = {};
    std::copy(salt.begin(), salt.end(), x);
    x[7] ^= label;
    x[14] = static_cast<std::uint8_t>(block >> 8);
    x[15] = static_cast<std::uint8_t>(block);
    std::uint8_t result[32];
    p.srtp_aes_128_ecb_round(master_key, x, result);
    out.insert(out.end(), result, result + 16);
  }
  out.resize(size);
  return out;
}

TEST(SrtpWithProviderPrimitives, AesCmHmacSha1MatchesLibsrtp) {
  const PureSrtpProvider p;
  const PureSha1HmacProvider hmac;
  base::Bytes master(30);
  for (std::size_t i = 0; i < master.size(); ++i) {
    master[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  const base::ByteView mkey = base::ByteView(master).first(16);
  const base::ByteView msalt = base::ByteView(master).subspan(16);
  for (std::size_t payload : {0u, 1u, 160u, 1200u}) {
    SCOPED_TRACE(payload);
    const base::Bytes packet = rtp_packet(payload);
    const base::Bytes expected = libsrtp_protect(false, master, packet);

    const base::Bytes key = derive(p, mkey, msalt, 0x00, 16);
    const base::Bytes auth = derive(p, mkey, msalt, 0x01, 20);
    const base::Bytes salt = derive(p, mkey, msalt, 0x02, 14);
    std::array<std::uint8_t, 16> iv{};
    std::copy(salt.begin(), salt.end(), iv.begin());
    for (int i = 0; i < 4; ++i) {
      iv[4 + i] ^= static_cast<std::uint8_t>(kSsrc >> (24 - 8 * i));
    }
    iv[12] ^= kSeq >> 8;  // index = ROC (0) || SEQ, shifted left by 16 bits
    iv[13] ^= kSeq & 0xFF;
    std::array<std::uint8_t, 16> key_array{};
    std::copy(key.begin(), key.end(), key_array.begin());
    auto cipher = p.aes_cm_128_hmac_sha1_80().create_cipher(
        key_array, webrtc::crypto::SrtpDirection::kOutbound);
    base::Bytes ours = packet;
    cipher->encrypt(iv, base::ByteView(packet).subspan(12),
                    std::span<std::uint8_t>(ours).subspan(12));
    const std::uint8_t roc[4] = {0, 0, 0, 0};
    const base::ByteView pieces[] = {ours, roc};
    const base::Sha1Digest tag = hmac.sign(auth, pieces);
    ours.insert(ours.end(), tag.begin(), tag.begin() + 10);
    EXPECT_EQ(ours, expected);
  }
}

TEST(SrtpWithProviderPrimitives, AeadAes128GcmMatchesLibsrtp) {
  const PureSrtpProvider p;
  base::Bytes master(28);
  for (std::size_t i = 0; i < master.size(); ++i) {
    master[i] = static_cast<std::uint8_t>(0x11 * (i % 15) + i);
  }
  const base::ByteView mkey = base::ByteView(master).first(16);
  const base::ByteView msalt = base::ByteView(master).subspan(16);
  for (std::size_t payload : {0u, 1u, 160u, 1200u}) {
    SCOPED_TRACE(payload);
    const base::Bytes packet = rtp_packet(payload);
    const base::Bytes expected = libsrtp_protect(true, master, packet);

    const base::Bytes key = derive(p, mkey, msalt, 0x00, 16);
    const base::Bytes salt = derive(p, mkey, msalt, 0x02, 12);
    // RFC 7714 §8.1: IV = (00 00 || SSRC || ROC || SEQ) XOR salt.
    std::array<std::uint8_t, 12> iv = {0,
                                       0,
                                       (kSsrc >> 24) & 0xFF,
                                       (kSsrc >> 16) & 0xFF,
                                       (kSsrc >> 8) & 0xFF,
                                       kSsrc & 0xFF,
                                       0,
                                       0,
                                       0,
                                       0,
                                       kSeq >> 8,
                                       kSeq & 0xFF};
    for (std::size_t i = 0; i < 12; ++i) {
      iv[i] ^= salt[i];
    }
    std::array<std::uint8_t, 16> key_array{};
    std::copy(key.begin(), key.end(), key_array.begin());
    auto cipher =
        p.aead_aes_128_gcm().create_cipher(key_array, webrtc::crypto::SrtpDirection::kOutbound);
    base::Bytes ours(packet.begin(), packet.begin() + 12);
    ours.resize(packet.size() + 16);
    ASSERT_TRUE(cipher->encrypt(iv, base::ByteView(packet).first(12),
                                base::ByteView(packet).subspan(12),
                                std::span<std::uint8_t>(ours).subspan(12)));
    EXPECT_EQ(ours, expected);

    // And back: the provider opens what libsrtp sealed.
    base::Bytes opened(payload);
    const base::ByteView aad[] = {base::ByteView(expected).first(12)};
    auto len = cipher->decrypt(iv, aad, base::ByteView(expected).subspan(12), opened);
    ASSERT_TRUE(len);
    EXPECT_EQ(opened, base::Bytes(packet.begin() + 12, packet.end()));
  }
}

}  // namespace
}  // namespace quillmere::private_link

#include "src/private_link/webrtc_crypto/crypto_provider.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/base/hex.hpp"
#include "src/private_link/webrtc_crypto/dtls_certificate.hpp"

namespace quillmere::private_link {
namespace {

base::Bytes hex(const std::string& text) {
  return *base::hex_decode(text);
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(const std::string& text) {
  const base::Bytes b = hex(text);
  std::array<std::uint8_t, N> out{};
  std::copy(b.begin(), b.begin() + N, out.begin());
  return out;
}

const PureSrtpProvider& srtp() {
  static const PureSrtpProvider provider;
  return provider;
}

base::Bytes cm_encrypt(const std::string& key, const std::array<std::uint8_t, 16>& iv,
                       const base::Bytes& input) {
  auto cipher = srtp().aes_cm_128_hmac_sha1_80().create_cipher(
      hex_array<16>(key), webrtc::crypto::SrtpDirection::kOutbound);
  base::Bytes out(input.size(), 0xEE);
  cipher->encrypt(iv, input, out);
  return out;
}

base::Bytes ecb_block(const base::Bytes& key, const base::Bytes& block) {
  base::Bytes out(32);
  srtp().srtp_aes_128_ecb_round(key, block, out);
  return base::Bytes(out.begin(), out.begin() + 16);
}

// RFC 3711 appendix B.2 key stream.
TEST(SrtpAesCm, MatchesTheRfc3711KeyStream) {
  const std::string key = "2B7E151628AED2A6ABF7158809CF4F3C";
  const auto iv = hex_array<16>("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
  const base::Bytes stream = cm_encrypt(key, iv, base::Bytes(0x10000 * 16 + 32, 0));
  struct Row {
    std::size_t block;
    const char* key_stream;
  };
  const Row rows[] = {
      {0x0000, "E03EAD0935C95E80E166B16DD92B4EB4"}, {0x0001, "D23513162B02D0F72A43A2FE4A5F97AB"},
      {0x0002, "41E95B3BB0A2E8DD477901E4FCA894C0"}, {0xFEFF, "EC8CDF7398607CB0F2D21675EA9EA1E4"},
      {0xFF00, "362B7C3C6773516318A077D7FC5073AE"}, {0xFF01, "6A2CC3787889374FBEB4C81B17BA6C44"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.block);
    EXPECT_EQ(base::hex_upper(base::ByteView(stream).subspan(r.block * 16, 16)), r.key_stream);
  }
}

TEST(SrtpAesCm, RoundTripsAnyLengthAndCarriesAcrossTheWholeBlock) {
  const std::string key = "000102030405060708090A0B0C0D0E0F";
  const auto iv = hex_array<16>("0102030405060708FFFFFFFFFFFFFFFF");
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 100u, 1200u}) {
    SCOPED_TRACE(len);
    base::Bytes plain(len);
    for (std::size_t i = 0; i < len; ++i) {
      plain[i] = static_cast<std::uint8_t>(i * 7);
    }
    const base::Bytes sealed = cm_encrypt(key, iv, plain);
    auto cipher = srtp().aes_cm_128_hmac_sha1_80().create_cipher(
        hex_array<16>(key), webrtc::crypto::SrtpDirection::kInbound);
    base::Bytes opened(len);
    cipher->decrypt(iv, sealed, opened);
    EXPECT_EQ(opened, plain);
  }
  // The second counter block is iv + 1 over all 128 bits: the low 64 bits wrap to zero and
  // the carry reaches the high half (a 64-bit counter would give ...0708 0000...).
  const base::Bytes stream = cm_encrypt(key, iv, base::Bytes(32, 0));
  EXPECT_EQ(base::Bytes(stream.begin() + 16, stream.end()),
            ecb_block(hex(key), hex("01020304050607090000000000000000")));
  EXPECT_EQ(base::Bytes(stream.begin(), stream.begin() + 16),
            ecb_block(hex(key), hex("0102030405060708FFFFFFFFFFFFFFFF")));
}

// RFC 3711 appendix B.3: the AES-CM PRF's first block is one AES block of (salt XOR label) || 0.
TEST(SrtpKeyDerivation, SingleBlockGivesTheRfc3711SessionKeys) {
  const base::Bytes master_key = hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  base::Bytes out(32);
  srtp().srtp_aes_128_ecb_round(master_key, hex("0EC675AD498AFEEBB6960B3AABE60000"), out);
  EXPECT_EQ(base::hex_upper(base::ByteView(out).first(16)), "C61E7A93744F39EE10734AFE3FF7A087");
  EXPECT_EQ(base::ByteView(out).subspan(16).size(), 16u);
  EXPECT_EQ(base::Bytes(out.begin() + 16, out.end()), ecb_block(master_key, base::Bytes(16, 0x10)));
  srtp().srtp_aes_128_ecb_round(master_key, hex("0EC675AD498AFEE9B6960B3AABE60000"), out);
  EXPECT_EQ(base::hex_upper(base::ByteView(out).first(14)), "30CBBC08863D8C85D49DB34A9AE1");

  // AES-256: FIPS-197 appendix C.3.
  base::Bytes out256(32);
  srtp().srtp_aes_256_ecb_round(
      hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"),
      hex("00112233445566778899AABBCCDDEEFF"), out256);
  EXPECT_EQ(base::hex_upper(base::ByteView(out256).first(16)), "8EA2B7CA516745BFEAFC49904B496089");
}

struct GcmVector {
  const char* name;
  std::string key;
  std::string plain;
  std::string cipher_and_tag;
};

std::unique_ptr<webrtc::crypto::SrtpAeadCipher> make_gcm(const std::string& key) {
  const auto dir = webrtc::crypto::SrtpDirection::kOutbound;
  if (key.size() == 32) {
    return srtp().aead_aes_128_gcm().create_cipher(hex_array<16>(key), dir);
  }
  return srtp().aead_aes_256_gcm().create_cipher(hex_array<32>(key), dir);
}

// Test cases 1, 2, 13 and 14 of the GCM proposal by McGrew and Viega (zero key, zero 96-bit IV,
// no aad).
TEST(SrtpAesGcm, MatchesPublishedGcmVectors) {
  const GcmVector vectors[] = {
      {"AES-128 empty", std::string(32, '0'), "", "58E2FCCEFA7E3061367F1D57A4E7455A"},
      {"AES-128 one block", std::string(32, '0'), std::string(32, '0'),
       "0388DACE60B6A392F328C2B971B2FE78AB6E47D42CEC13BDF53A67B21257BDDF"},
      {"AES-256 empty", std::string(64, '0'), "", "530F8AFBC74536B9A963B4F1C4CB738B"},
      {"AES-256 one block", std::string(64, '0'), std::string(32, '0'),
       "CEA7403D4D606B6E074EC5D3BAF39D18D0D1C8A799996BF0265B98B5D48AB919"},
  };
  const std::array<std::uint8_t, 12> nonce{};
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    auto gcm = make_gcm(v.key);
    const base::Bytes plain = hex(v.plain);
    base::Bytes out(plain.size() + 16);
    ASSERT_TRUE(gcm->encrypt(nonce, {}, plain, out));
    EXPECT_EQ(base::hex_upper(out), v.cipher_and_tag);
    base::Bytes opened(plain.size());
    auto len = gcm->decrypt(nonce, {}, out, opened);
    ASSERT_TRUE(len);
    EXPECT_EQ(*len, plain.size());
    EXPECT_EQ(opened, plain);
  }
}

TEST(SrtpAesGcm, RejectsBadInputWithoutTouchingTheOutput) {
  for (const std::string& key : {std::string(32, '1'), std::string(64, '2')}) {
    const bool aes256 = key.size() == 64;
    SCOPED_TRACE(aes256 ? "AES-256" : "AES-128");
    const std::string decrypt_error =
        aes256 ? "aes256gcm decrypt failed" : "aes128gcm decrypt failed";
    auto gcm = make_gcm(key);
    const auto nonce = hex_array<12>("CAFEBABEFACEDBADDECAF888");
    const base::Bytes header = hex("8040F17B8041F8D35501A0B2");
    const base::Bytes payload(100, 0x5A);
    base::Bytes packet(payload.size() + 16);
    ASSERT_TRUE(gcm->encrypt(nonce, header, payload, packet));

    // The aad may come in pieces; the tag covers their concatenation.
    const base::ByteView pieces[] = {base::ByteView(header).first(5),
                                     base::ByteView(header).subspan(5), base::ByteView()};
    base::Bytes opened(payload.size());
    auto len = gcm->decrypt(nonce, pieces, packet, opened);
    ASSERT_TRUE(len);
    EXPECT_EQ(opened, payload);

    base::Bytes flipped = packet;
    flipped.back() ^= 0x01;
    base::Bytes wrong_aad = header;
    wrong_aad[0] ^= 0x80;
    const base::ByteView whole[] = {header};
    const base::ByteView other[] = {wrong_aad};
    struct Case {
      const char* name;
      base::Bytes input;
      std::span<const base::ByteView> aad;
      std::size_t out_size;
    };
    const Case cases[] = {
        {"empty input", {}, whole, 16},
        {"15 bytes", base::Bytes(15, 1), whole, 16},
        {"last byte flipped", flipped, whole, payload.size()},
        {"other aad", packet, other, payload.size()},
        {"output too short", packet, whole, payload.size() - 1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      base::Bytes out(c.out_size, 0xEE);
      auto r = gcm->decrypt(nonce, c.aad, c.input, out);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "crypto_error");
      EXPECT_EQ(r.error().detail, decrypt_error);
      EXPECT_EQ(out, base::Bytes(c.out_size, 0xEE));
    }
    base::Bytes small(payload.size() + 15, 0xEE);
    auto e = gcm->encrypt(nonce, header, payload, small);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().detail, aes256 ? "aes256gcm encrypt failed" : "aes128gcm encrypt failed");
    EXPECT_EQ(small, base::Bytes(payload.size() + 15, 0xEE));
    EXPECT_EQ(gcm->debug_text(), aes256 ? "PureAes256GcmCipher" : "PureAes128GcmCipher");
  }
}

TEST(HashProviders, MatchPublishedVectors) {
  const PureSha1HmacProvider hmac;
  // RFC 2202 test cases 2 and 6 (a key longer than the 64-byte block is hashed first).
  const base::ByteView jefe_pieces[] = {base::as_bytes("what do ya want "),
                                        base::as_bytes("for nothing?")};
  EXPECT_EQ(base::hex_lower(hmac.sign(base::as_bytes("Jefe"), jefe_pieces)),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  const base::Bytes long_key(80, 0xAA);
  const base::ByteView long_pieces[] = {
      base::as_bytes("Test Using Larger Than Block-Size Key - Hash Key First")};
  EXPECT_EQ(base::hex_lower(hmac.sign(long_key, long_pieces)),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  EXPECT_EQ(base::hex_lower(hmac.sign({}, {})), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");

  EXPECT_EQ(base::hex_lower(PureSha1Provider().sha1(base::as_bytes("abc"))),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(base::hex_lower(PureSha256Provider().sha256(base::as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoProvider, RecordPointsAtTheFiveSingletons) {
  auto a = make_crypto_provider();
  auto b = make_crypto_provider();
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->srtp, b->srtp);
  EXPECT_EQ(a->dtls, b->dtls);
  EXPECT_EQ(a->srtp->debug_text(), "PureSrtpProvider");
  EXPECT_EQ(a->hmac_sha1->debug_text(), "PureSha1HmacProvider");
  EXPECT_EQ(a->sha1->debug_text(), "PureSha1Provider");
  EXPECT_EQ(a->sha256->debug_text(), "PureSha256Provider");
  EXPECT_EQ(a->dtls->debug_text(), "PureDtlsProvider");
  EXPECT_EQ(a->srtp->aes_cm_128_hmac_sha1_80().debug_text(), "SupAes128Cm");
  EXPECT_EQ(a->srtp->aead_aes_128_gcm().debug_text(), "SupAes128Gcm");
  EXPECT_EQ(a->srtp->aead_aes_256_gcm().debug_text(), "SupAes256Gcm");
  EXPECT_FALSE(a->dtls->is_test());
}

TEST(PureDtlsProvider, BuildsSessionEndpoints) {
  const PureDtlsProvider provider;
  auto cert = provider.generate_certificate();
  ASSERT_TRUE(cert);
  const auto now = webrtc::dtls::Instant{};
  auto ep = provider.new_dtls(cert->certificate_der, cert->private_key_der.view(), now,
                              webrtc::dtls::Version::kDtls12, std::nullopt);
  ASSERT_TRUE(ep);
  EXPECT_EQ((*ep)->protocol_version(), 0xFEFD);
  EXPECT_FALSE((*ep)->is_active().has_value());

  auto too_small = provider.new_dtls(cert->certificate_der, cert->private_key_der.view(), now,
                                     webrtc::dtls::Version::kDtls12, 63);
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error().code, "crypto_error");
  EXPECT_EQ(too_small.error().detail.rfind(kDtlsConfigErrorPrefix, 0), 0u);
  EXPECT_NE(too_small.error().detail.find("below the minimum of 64"), std::string::npos);
  EXPECT_TRUE(provider.new_dtls(cert->certificate_der, cert->private_key_der.view(), now,
                                webrtc::dtls::Version::kDtls12, 64));
}

// Two session endpoints with generated identities: the default datagram size holds, the
// fingerprint text names the peer, and both sides export the same SRTP keys.
TEST(PureDtlsProvider, SessionEndpointsHandshakeWithEachOther) {
  const PureDtlsProvider provider;
  auto cert_a = provider.generate_certificate();
  auto cert_b = provider.generate_certificate();
  ASSERT_TRUE(cert_a && cert_b);
  webrtc::dtls::Instant now{};
  auto a = provider.new_dtls(cert_a->certificate_der, cert_a->private_key_der.view(), now,
                             webrtc::dtls::Version::kDtls12, std::nullopt);
  auto b = provider.new_dtls(cert_b->certificate_der, cert_b->private_key_der.view(), now,
                             webrtc::dtls::Version::kDtls12, std::nullopt);
  ASSERT_TRUE(a && b);
  (*a)->set_remote_fingerprint(base::sha256(cert_b->certificate_der));
  (*b)->set_remote_fingerprint(base::sha256(cert_a->certificate_der));
  ASSERT_TRUE((*b)->set_active(false, now));
  ASSERT_TRUE((*a)->set_active(true, now));
  webrtc::crypto::DtlsInstance* sides[] = {a->get(), b->get()};
  std::vector<std::uint8_t> buf(2048);
  std::string peer_text[2];
  base::Bytes keys[2];
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 2; ++i) {
      for (;;) {
        auto out = sides[i]->poll_output(buf);
        ASSERT_TRUE(out);
        if (auto* t = std::get_if<webrtc::dtls::Transmit>(&*out)) {
          EXPECT_LE(t->size, 1150u);
          ASSERT_TRUE(sides[1 - i]->handle_packet(base::ByteView(buf).first(t->size), now));
        } else if (auto* p = std::get_if<webrtc::dtls::PeerCertificate>(&*out)) {
          peer_text[i] = format_sha256_dtls_fingerprint(p->der);
        } else if (auto* k = std::get_if<webrtc::dtls::KeyingMaterial>(&*out)) {
          keys[i].assign(k->material.view().begin(), k->material.view().end());
        } else if (std::holds_alternative<webrtc::dtls::Timeout>(*out)) {
          break;
        }
      }
    }
  }
  EXPECT_EQ(peer_text[0], format_sha256_dtls_fingerprint(cert_b->certificate_der));
  EXPECT_EQ(peer_text[1], format_sha256_dtls_fingerprint(cert_a->certificate_der));
  EXPECT_EQ(keys[0].size(), 60u);
  EXPECT_EQ(keys[0], keys[1]);
}

}  // namespace
}  // namespace quillmere::private_link

// RFC 3711 Appendix B.2 and RFC 7714 §16 vectors: our IVs fed to the provider's ciphers must
// give the published key stream and sealed packets byte for byte.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/base/hex.hpp"
#include "platform/webrtc/srtp/iv.hpp"
#include "src/private_link/webrtc_crypto/crypto_provider.hpp"

namespace webrtc::srtp {
namespace {

base::Bytes hex(std::string_view text) {
  return base::hex_decode(text).value();
}

const crypto::CryptoProvider& provider() {
  static const auto p = quillmere::private_link::make_crypto_provider();
  return *p;
}

TEST(SrtpRfcVectors, AesCmKeyStreamRfc3711B2) {
  const auto salt = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfd");
  const auto iv = cm_iv(salt, 0, 0);
  EXPECT_EQ(base::hex_lower(iv), "f0f1f2f3f4f5f6f7f8f9fafbfcfd0000");
  std::array<std::uint8_t, 16> key{};
  const auto k = hex("2b7e151628aed2a6abf7158809cf4f3c");
  std::copy(k.begin(), k.end(), key.begin());
  auto cipher = provider().srtp->aes_cm_128_hmac_sha1_80().create_cipher(
      key, crypto::SrtpDirection::kOutbound);
  const base::Bytes zeros(48, 0);
  base::Bytes stream(48);
  cipher->encrypt(iv, zeros, stream);
  EXPECT_EQ(base::hex_lower(stream),
            "e03ead0935c95e80e166b16dd92b4eb4d23513162b02d0f72a43a2fe4a5f97ab"
            "41e95b3bb0a2e8dd477901e4fca894c0");
  // The SSRC and index land in their own bytes.
  EXPECT_EQ(base::hex_lower(cm_iv(salt, 0x11223344, 0x0000aabbccddeeffULL)),
            "f0f1f2f3e5d7c5b35242362612020000");
}

TEST(SrtpRfcVectors, AeadRtpRfc7714Section16) {
  const auto salt = hex("517569642070726f2071756f");
  const auto iv = gcm_iv(salt, 0x5501a0b2, 0xf17b);  // ROC 0, SEQ 0xf17b
  EXPECT_EQ(base::hex_lower(iv), "51753c6580c2726f20718414");
  const auto header = hex("8040f17b8041f8d35501a0b2");
  const std::string text = "Gallia est omnis divisa in partes tres";
  const base::ByteView payload = base::as_bytes(text);
  struct Case {
    const char* name;
    std::size_t key_size;
    const char* sealed;
  } cases[] = {
      {"AEAD_AES_128_GCM (16.1.1)", 16,
       "f24de3a3fb34de6cacba861c9d7e4bcabe633bd50d294e6f42a5f47a51c7d19b36de3adf8833"
       "899d7f27beb16a9152cf765ee4390cce"},
      {"AEAD_AES_256_GCM (16.2.1)", 32,
       "32b1de78a822fe12ef9f78fa332e33aab18012389a58e2f3b50b2a0276ffae0f1ba63799"
       "b87b7aa3db36dfffd6b0f9bb7878d7a76c13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<crypto::SrtpAeadCipher> cipher;
    if (c.key_size == 16) {
      std::array<std::uint8_t, 16> key{};
      for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i);
      }
      cipher =
          provider().srtp->aead_aes_128_gcm().create_cipher(key, crypto::SrtpDirection::kOutbound);
    } else {
      std::array<std::uint8_t, 32> key{};
      for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i);
      }
      cipher =
          provider().srtp->aead_aes_256_gcm().create_cipher(key, crypto::SrtpDirection::kOutbound);
    }
    base::Bytes out(payload.size() + 16);
    ASSERT_TRUE(cipher->encrypt(iv, header, payload, out));
    EXPECT_EQ(base::hex_lower(out), c.sealed);
  }
}

}  // namespace
}  // namespace webrtc::srtp

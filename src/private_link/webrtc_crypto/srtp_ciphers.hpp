#pragma once
// SRTP ciphers for the WebRTC stack: AES-CM-128 (RFC 3711 §4.1.1) and AEAD AES-128-GCM /
// AES-256-GCM (RFC 7714, NIST SP 800-38D with 96-bit nonces), on OpenSSL's EVP layer, which
// uses the processor's AES instructions where present.
//
// Factories are stateless and shareable. A cipher object belongs to one SRTP context and is
// used from one thread at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/webrtc/dtls/crypto_provider.hpp"

namespace quillmere::private_link {

// Keeps only the 16-byte session key and expands it on every call (cheap next to a packet).
class PureAes128CmCipher final : public webrtc::crypto::SrtpAesCmCipher {
 public:
  explicit PureAes128CmCipher(const std::array<std::uint8_t, 16>& key) : key_(key) {}
  ~PureAes128CmCipher() override;

  // Counter mode with the whole 16-byte block as a big-endian counter starting at `iv`.
  // `output` must be at least as long as `input`; a shorter one is left untouched.
  void encrypt(std::span<const std::uint8_t, 16> iv, base::ByteView input,
               std::span<std::uint8_t> output) override;
  void decrypt(std::span<const std::uint8_t, 16> iv, base::ByteView input,
               std::span<std::uint8_t> output) override {
    encrypt(iv, input, output);
  }
  std::string debug_text() const override { return "PureAes128CmCipher"; }

 private:
  std::array<std::uint8_t, 16> key_;
};

// Keeps OpenSSL contexts holding the expanded round keys and the GHASH key for its lifetime.
// Errors (code "crypto_error", detail as below; output untouched):
//   encrypt: "aes128gcm encrypt failed" / "aes256gcm encrypt failed" for aad >= 2^61 bytes,
//            input >= 2^36 - 31 bytes, or an output shorter than input + 16
//   decrypt: "aes128gcm decrypt failed" / "aes256gcm decrypt failed" for input < 16 bytes,
//            too long input or aad, a tag mismatch, or an output shorter than the plaintext
class PureAesGcmCipher : public webrtc::crypto::SrtpAeadCipher {
 public:
  ~PureAesGcmCipher() override;
  PureAesGcmCipher(const PureAesGcmCipher&) = delete;
  PureAesGcmCipher& operator=(const PureAesGcmCipher&) = delete;

  [[nodiscard]] base::Status encrypt(std::span<const std::uint8_t, 12> nonce, base::ByteView aad,
                                     base::ByteView input, std::span<std::uint8_t> output) override;
  [[nodiscard]] base::Result<std::size_t> decrypt(std::span<const std::uint8_t, 12> nonce,
                                                  std::span<const base::ByteView> aad,
                                                  base::ByteView input,
                                                  std::span<std::uint8_t> output) override;
  std::string debug_text() const override { return name_; }

 protected:
  PureAesGcmCipher(base::ByteView key, bool aes256);

 private:
  struct Contexts;
  std::unique_ptr<Contexts> ctx_;
  const char* name_;
  const char* encrypt_error_;
  const char* decrypt_error_;
};

class PureAes128GcmCipher final : public PureAesGcmCipher {
 public:
  explicit PureAes128GcmCipher(const std::array<std::uint8_t, 16>& key)
      : PureAesGcmCipher(key, false) {}
};

class PureAes256GcmCipher final : public PureAesGcmCipher {
 public:
  explicit PureAes256GcmCipher(const std::array<std::uint8_t, 32>& key)
      : PureAesGcmCipher(key, true) {}
};

class SupAes128Cm final : public webrtc::crypto::SrtpAesCmFactory {
 public:
  std::unique_ptr<webrtc::crypto::SrtpAesCmCipher> create_cipher(
      const std::array<std::uint8_t, 16>& key, webrtc::crypto::SrtpDirection) const override {
    return std::make_unique<PureAes128CmCipher>(key);
  }
  std::string debug_text() const override { return "SupAes128Cm"; }
};

class SupAes128Gcm final : public webrtc::crypto::SrtpAeadFactory<16> {
 public:
  std::unique_ptr<webrtc::crypto::SrtpAeadCipher> create_cipher(
      const std::array<std::uint8_t, 16>& key, webrtc::crypto::SrtpDirection) const override {
    return std::make_unique<PureAes128GcmCipher>(key);
  }
  std::string debug_text() const override { return "SupAes128Gcm"; }
};

class SupAes256Gcm final : public webrtc::crypto::SrtpAeadFactory<32> {
 public:
  std::unique_ptr<webrtc::crypto::SrtpAeadCipher> create_cipher(
      const std::array<std::uint8_t, 32>& key, webrtc::crypto::SrtpDirection) const override {
    return std::make_unique<PureAes256GcmCipher>(key);
  }
  std::string debug_text() const override { return "SupAes256Gcm"; }
};

// One-block AES-ECB for the SRTP key derivation (see SrtpProvider::srtp_aes_128_ecb_round).
// Writes nothing when the key size or buffer sizes are wrong.
void srtp_aes_ecb_round(base::ByteView key, base::ByteView input, std::span<std::uint8_t> output);

}  // namespace quillmere::private_link

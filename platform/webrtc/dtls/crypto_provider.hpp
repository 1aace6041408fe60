#pragma once
// The crypto provider interface of the WebRTC stack. The stack computes no primitive itself:
// its configuration carries a CryptoProvider whose five parts supply SRTP ciphers and key
// derivation, HMAC-SHA1, SHA-1, SHA-256, DTLS certificates and DTLS endpoints.
//
// Providers and factories are immutable and may be shared between threads. Cipher objects and
// DTLS instances belong to one stack instance and are used from one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/dtls/endpoint.hpp"

namespace webrtc::crypto {

// Failing provider operations return this code; the provider's message is the detail text.
inline constexpr base::ErrorCode kCryptoError{"crypto_error"};

// A DTLS identity: DER X.509 certificate and DER PKCS#8 private key.
struct DtlsCertificate {
  base::Bytes certificate_der;
  base::SecretBytes private_key_der;
};

// The stack's direction flag when it creates a cipher (counter mode and GCM ignore it).
enum class SrtpDirection { kOutbound, kInbound };

// AES-CM (RFC 3711 §4.1.1). Both operations apply the same key stream; `output` must be at
// least as long as `input`.
class SrtpAesCmCipher {
 public:
  virtual ~SrtpAesCmCipher() = default;
  virtual void encrypt(std::span<const std::uint8_t, 16> iv, base::ByteView input,
                       std::span<std::uint8_t> output) = 0;
  virtual void decrypt(std::span<const std::uint8_t, 16> iv, base::ByteView input,
                       std::span<std::uint8_t> output) = 0;
  virtual std::string debug_text() const = 0;
};

// AEAD (RFC 7714). encrypt writes ciphertext then the 16-byte tag (output >= input + 16).
// decrypt checks the tag over the concatenated aad pieces before writing anything and returns
// the plaintext length. Failures carry kCryptoError and leave `output` untouched.
class SrtpAeadCipher {
 public:
  virtual ~SrtpAeadCipher() = default;
  [[nodiscard]] virtual base::Status encrypt(std::span<const std::uint8_t, 12> nonce,
                                             base::ByteView aad, base::ByteView input,
                                             std::span<std::uint8_t> output) = 0;
  [[nodiscard]] virtual base::Result<std::size_t> decrypt(std::span<const std::uint8_t, 12> nonce,
                                                          std::span<const base::ByteView> aad,
                                                          base::ByteView input,
                                                          std::span<std::uint8_t> output) = 0;
  virtual std::string debug_text() const = 0;
};

class SrtpAesCmFactory {
 public:
  virtual ~SrtpAesCmFactory() = default;
  virtual std::unique_ptr<SrtpAesCmCipher> create_cipher(const std::array<std::uint8_t, 16>& key,
                                                         SrtpDirection direction) const = 0;
  virtual std::string debug_text() const = 0;
};

template <std::size_t KeySize>
class SrtpAeadFactory {
 public:
  virtual ~SrtpAeadFactory() = default;
  virtual std::unique_ptr<SrtpAeadCipher> create_cipher(
      const std::array<std::uint8_t, KeySize>& key, SrtpDirection direction) const = 0;
  virtual std::string debug_text() const = 0;
};

class SrtpProvider {
 public:
  virtual ~SrtpProvider() = default;
  virtual const SrtpAesCmFactory& aes_cm_128_hmac_sha1_80() const = 0;
  virtual const SrtpAeadFactory<16>& aead_aes_128_gcm() const = 0;
  virtual const SrtpAeadFactory<32>& aead_aes_256_gcm() const = 0;
  // One-block AES for the SRTP key derivation PRF (RFC 3711 §4.3.3): output[0..16] =
  // AES(key, input[0..16]), output[16..32] = AES(key, sixteen 0x10 bytes). The key is 16
  // (resp. 32) bytes, input at least 16 and output at least 32 bytes; anything else is a caller
  // error with no defined result.
  virtual void srtp_aes_128_ecb_round(base::ByteView key, base::ByteView input,
                                      std::span<std::uint8_t> output) const = 0;
  virtual void srtp_aes_256_ecb_round(base::ByteView key, base::ByteView input,
                                      std::span<std::uint8_t> output) const = 0;
  virtual std::string debug_text() const = 0;
};

class HmacSha1Provider {
 public:
  virtual ~HmacSha1Provider() = default;
  // HMAC-SHA1 (RFC 2104) over the pieces in order.
  virtual base::Sha1Digest sign(base::ByteView key,
                                std::span<const base::ByteView> pieces) const = 0;
  virtual std::string debug_text() const = 0;
};

class Sha1Provider {
 public:
  virtual ~Sha1Provider() = default;
  virtual base::Sha1Digest sha1(base::ByteView data) const = 0;
  virtual std::string debug_text() const = 0;
};

class Sha256Provider {
 public:
  virtual ~Sha256Provider() = default;
  virtual base::Sha256Digest sha256(base::ByteView data) const = 0;
  virtual std::string debug_text() const = 0;
};

// One DTLS endpoint as the stack drives it. The first ten operations are the stack's slots;
// set_remote_fingerprint, peer_fingerprint and max_application_data are needed to check the
// peer during the handshake, to report it, and to size SCTP packets.
class DtlsInstance {
 public:
  virtual ~DtlsInstance() = default;
  [[nodiscard]] virtual base::Status set_active(bool active, dtls::Instant now) = 0;
  [[nodiscard]] virtual base::Status handle_packet(base::ByteView datagram, dtls::Instant now) = 0;
  [[nodiscard]] virtual base::Result<dtls::Output> poll_output(std::span<std::uint8_t> buffer) = 0;
  [[nodiscard]] virtual base::Status handle_timeout(dtls::Instant now) = 0;
  [[nodiscard]] virtual base::Status send_application_data(base::ByteView data) = 0;
  virtual std::optional<bool> is_active() const = 0;
  virtual std::optional<std::uint16_t> protocol_version() const = 0;
  virtual bool is_closing() const = 0;
  virtual bool is_closed() const = 0;
  virtual void close() = 0;

  virtual void set_remote_fingerprint(const base::Sha256Digest& digest) = 0;
  virtual std::optional<base::Sha256Digest> peer_fingerprint() const = 0;
  virtual std::size_t max_application_data() const = 0;
};

class DtlsProvider {
 public:
  virtual ~DtlsProvider() = default;
  // A fresh self-signed identity, or nullopt when it cannot be made.
  virtual std::optional<DtlsCertificate> generate_certificate() const = 0;
  // A new endpoint for `certificate`; `mtu` defaults to 1150. Errors carry kCryptoError.
  [[nodiscard]] virtual base::Result<std::unique_ptr<DtlsInstance>> new_dtls(
      base::ByteView certificate_der, base::ByteView private_key_der, dtls::Instant now,
      dtls::Version version, std::optional<std::size_t> mtu) const = 0;
  virtual bool is_test() const = 0;
  virtual std::string debug_text() const = 0;
};

// What the stack's configuration holds, one per session, shared by reference count.
struct CryptoProvider {
  const SrtpProvider* srtp;
  const HmacSha1Provider* hmac_sha1;
  const Sha1Provider* sha1;
  const Sha256Provider* sha256;
  const DtlsProvider* dtls;
};

}  // namespace webrtc::crypto

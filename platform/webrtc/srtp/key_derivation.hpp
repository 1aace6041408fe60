#pragma once
// SRTP key derivation (RFC 3711 §4.3) and the split of the DTLS-SRTP exporter output into the
// master keys of each direction (RFC 5764 §4.2).

#include <cstddef>
#include <cstdint>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/dtls/crypto_provider.hpp"
#include "platform/webrtc/srtp/profile.hpp"

namespace webrtc::srtp {

struct MasterKey {
  base::SecretBytes key;
  base::SecretBytes salt;
};

// The master key we protect with and the one the peer protects with.
struct DirectionalKeys {
  MasterKey local;
  MasterKey remote;
};

// Splits exporter output laid out client key, server key, client salt, server salt. The DTLS
// client protects with the client half. Fails "srtp_bad_key" unless the material is exactly
// 2 * (key + salt) bytes for the profile.
[[nodiscard]] base::Result<DirectionalKeys> split_exported_keys(Profile profile,
                                                                base::ByteView material,
                                                                bool local_is_dtls_client);

// RFC 3711 §4.3.1 labels.
enum class KeyLabel : std::uint8_t {
  kRtpEncryption = 0x00,
  kRtpAuthentication = 0x01,
  kRtpSalt = 0x02,
  kRtcpEncryption = 0x03,
  kRtcpAuthentication = 0x04,
  kRtcpSalt = 0x05,
};

// One session key of `length` bytes, with key_derivation_rate 0 and the AES-CM PRF
// (RFC 3711 §4.3.3). A 12-byte (AEAD) master salt is padded with two zero bytes on the right,
// as RFC 7714 §11 has it. Fails "srtp_bad_key" for a master key other than 16 or 32 bytes or a
// salt other than 12 or 14 bytes.
[[nodiscard]] base::Result<base::SecretBytes> derive_session_key(
    const crypto::SrtpProvider& provider, base::ByteView master_key, base::ByteView master_salt,
    KeyLabel label, std::size_t length);

}  // namespace webrtc::srtp

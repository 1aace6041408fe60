#pragma once
// SRTP protection profiles negotiated by the use_srtp extension (RFC 5764 §4.1.2, RFC 7714 §14.2)
// and the layout of the keying material exported for them (RFC 5764 §4.2).

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/base/bytes.hpp"

namespace webrtc::dtls {

enum class SrtpProfile : std::uint16_t {
  kAes128CmSha1_80 = 0x0001,
  kAeadAes128Gcm = 0x0007,
  kAeadAes256Gcm = 0x0008,
};

struct SrtpKeyLengths {
  std::size_t key;
  std::size_t salt;
};

// Master key and salt lengths of a profile (RFC 3711 §8.2, RFC 7714 §12).
SrtpKeyLengths srtp_key_lengths(SrtpProfile profile);

// The profile with this use_srtp identifier, if we support it.
std::optional<SrtpProfile> srtp_profile_from_id(std::uint16_t id);

// OpenSSL's name for the profile ("SRTP_AES128_CM_SHA1_80", ...).
const char* srtp_profile_name(SrtpProfile profile);

// Keying material exported with the label "EXTRACTOR-dtls_srtp": client key, server key, client
// salt, server salt (RFC 5764 §4.2). Views point into `material`.
struct SrtpKeys {
  base::ByteView client_key;
  base::ByteView server_key;
  base::ByteView client_salt;
  base::ByteView server_salt;
};

// Splits material of exactly 2 * (key + salt) bytes; nullopt on any other length.
std::optional<SrtpKeys> split_srtp_keying_material(SrtpProfile profile, base::ByteView material);

}  // namespace webrtc::dtls

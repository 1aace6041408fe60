#pragma once
// SRTP protection profiles (RFC 3711 §8.2, RFC 5764 §4.1.2, RFC 7714 §14.2) and their sizes.

#include <cstddef>
#include <optional>

#include "platform/webrtc/dtls/srtp_profile.hpp"

namespace webrtc::srtp {

enum class Profile {
  kAes128CmSha1_80,  // AES-128 counter mode, HMAC-SHA1 tag of 80 bits
  kAes128CmSha1_32,  // the same with a 32-bit RTP tag; SRTCP keeps 80 bits (RFC 5764 §4.1.2)
  kAeadAes128Gcm,    // RFC 7714, 16-byte tag
  kAeadAes256Gcm,
};

struct ProfileSizes {
  std::size_t master_key;   // also the session encryption key length
  std::size_t master_salt;  // also the session salt length
  std::size_t rtp_tag;      // authentication tag appended to SRTP packets
  std::size_t rtcp_tag;     // ... and to SRTCP packets
  bool aead;
};

// Sizes of a profile. Never fails.
ProfileSizes profile_sizes(Profile profile);

// The SRTP profile for a use_srtp profile the DTLS endpoint negotiated.
Profile from_dtls(dtls::SrtpProfile profile);

}  // namespace webrtc::srtp

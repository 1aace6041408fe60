#include "platform/webrtc/dtls/srtp_profile.hpp"

namespace webrtc::dtls {

SrtpKeyLengths srtp_key_lengths(SrtpProfile profile) {
  switch (profile) {
    case SrtpProfile::kAes128CmSha1_80:
      return {16, 14};
    case SrtpProfile::kAeadAes128Gcm:
      return {16, 12};
    case SrtpProfile::kAeadAes256Gcm:
      return {32, 12};
  }
  return {0, 0};
}

std::optional<SrtpProfile> srtp_profile_from_id(std::uint16_t id) {
  switch (id) {
    case 0x0001:
      return SrtpProfile::kAes128CmSha1_80;
    case 0x0007:
      return SrtpProfile::kAeadAes128Gcm;
    case 0x0008:
      return SrtpProfile::kAeadAes256Gcm;
    default:
      return std::nullopt;
  }
}

const char* srtp_profile_name(SrtpProfile profile) {
  switch (profile) {
    case SrtpProfile::kAes128CmSha1_80:
      return "SRTP_AES128_CM_SHA1_80";
    case SrtpProfile::kAeadAes128Gcm:
      return "SRTP_AEAD_AES_128_GCM";
    case SrtpProfile::kAeadAes256Gcm:
      return "SRTP_AEAD_AES_256_GCM";
  }
  return "";
}

std::optional<SrtpKeys> split_srtp_keying_material(SrtpProfile profile, base::ByteView material) {
  const SrtpKeyLengths len = srtp_key_lengths(profile);
  if (material.size() != 2 * (len.key + len.salt)) {
    return std::nullopt;
  }
  return SrtpKeys{material.subspan(0, len.key), material.subspan(len.key, len.key),
                  material.subspan(2 * len.key, len.salt),
                  material.subspan(2 * len.key + len.salt, len.salt)};
}

}  // namespace webrtc::dtls

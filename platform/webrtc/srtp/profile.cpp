#include "platform/webrtc/srtp/profile.hpp"

namespace webrtc::srtp {

ProfileSizes profile_sizes(Profile profile) {
  switch (profile) {
    case Profile::kAes128CmSha1_80:
      return {16, 14, 10, 10, false};
    case Profile::kAes128CmSha1_32:
      return {16, 14, 4, 10, false};
    case Profile::kAeadAes128Gcm:
      return {16, 12, 16, 16, true};
    case Profile::kAeadAes256Gcm:
      return {32, 12, 16, 16, true};
  }
  return {16, 14, 10, 10, false};
}

Profile from_dtls(dtls::SrtpProfile profile) {
  switch (profile) {
    case dtls::SrtpProfile::kAes128CmSha1_80:
      return Profile::kAes128CmSha1_80;
    case dtls::SrtpProfile::kAeadAes128Gcm:
      return Profile::kAeadAes128Gcm;
    case dtls::SrtpProfile::kAeadAes256Gcm:
      return Profile::kAeadAes256Gcm;
  }
  return Profile::kAes128CmSha1_80;
}

}  // namespace webrtc::srtp

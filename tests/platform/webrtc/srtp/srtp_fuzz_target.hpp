#pragma once
// The fixed keys and input layout of the SRTP unprotect fuzzer and its seed fixtures: byte 0
// picks the profile (bits 0-1) and RTP or RTCP (bit 2); the rest is the datagram.

#include "platform/webrtc/srtp/context.hpp"

namespace webrtc::srtp::testing {

inline constexpr Profile kFuzzProfiles[] = {Profile::kAes128CmSha1_80, Profile::kAes128CmSha1_32,
                                            Profile::kAeadAes128Gcm, Profile::kAeadAes256Gcm};

inline base::Bytes fuzz_key_and_salt(Profile profile) {
  const ProfileSizes s = profile_sizes(profile);
  base::Bytes k(s.master_key + s.master_salt);
  for (std::size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<std::uint8_t>(0x31 + 3 * i);
  return k;
}

inline Context fuzz_context(const crypto::CryptoProvider& provider, Profile profile) {
  const base::Bytes k = fuzz_key_and_salt(profile);
  const std::size_t key = profile_sizes(profile).master_key;
  return Context::create(provider, profile, base::ByteView(k).first(key),
                         base::ByteView(k).subspan(key))
      .value();
}

}  // namespace webrtc::srtp::testing

#include "platform/webrtc/srtp/iv.hpp"

#include <algorithm>

namespace webrtc::srtp {

std::array<std::uint8_t, 16> cm_iv(base::ByteView salt, std::uint32_t ssrc, std::uint64_t index) {
  std::array<std::uint8_t, 16> iv{};
  std::copy_n(salt.begin(), std::min<std::size_t>(salt.size(), 14), iv.begin());
  for (int i = 0; i < 4; ++i) {
    iv[4 + i] ^= static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  }
  for (int i = 0; i < 6; ++i) {
    iv[8 + i] ^= static_cast<std::uint8_t>(index >> (40 - 8 * i));
  }
  return iv;
}

std::array<std::uint8_t, 12> gcm_iv(base::ByteView salt, std::uint32_t ssrc, std::uint64_t tail) {
  std::array<std::uint8_t, 12> iv{};
  for (int i = 0; i < 4; ++i) {
    iv[2 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  }
  for (int i = 0; i < 6; ++i) {
    iv[6 + i] = static_cast<std::uint8_t>(tail >> (40 - 8 * i));
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(salt.size(), 12); ++i) {
    iv[i] ^= salt[i];
  }
  return iv;
}

}  // namespace webrtc::srtp

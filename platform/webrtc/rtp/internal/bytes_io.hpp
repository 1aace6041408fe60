#pragma once
// Big-endian readers and writers shared by the RTP and RTCP codecs.

#include <cstddef>
#include <cstdint>

#include "platform/base/bytes.hpp"

namespace webrtc::rtp::internal {

inline std::uint16_t get16(base::ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t get24(base::ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 16) | (std::uint32_t{b[at + 1]} << 8) | b[at + 2];
}
inline std::uint32_t get32(base::ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | get24(b, at + 1);
}
inline void put8(base::Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put16(base::Bytes& out, std::uint32_t v) {
  put8(out, v >> 8);
  put8(out, v);
}
inline void put24(base::Bytes& out, std::uint32_t v) {
  put8(out, v >> 16);
  put16(out, v);
}
inline void put32(base::Bytes& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v);
}
inline void set16(base::Bytes& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

}  // namespace webrtc::rtp::internal

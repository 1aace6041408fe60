#pragma once
// The byte form of recorded datagram sequences under tests/data/dtls: each datagram is a
// 16-bit big-endian length and that many bytes. A short tail becomes the last datagram.

#include <cstdint>
#include <vector>

#include "platform/base/bytes.hpp"

namespace webrtc::dtls::testing {

inline std::vector<base::ByteView> split_datagram_script(base::ByteView script) {
  std::vector<base::ByteView> out;
  while (!script.empty()) {
    if (script.size() < 2) {
      out.push_back(script);
      break;
    }
    const std::size_t len = (std::size_t{script[0]} << 8) | script[1];
    script = script.subspan(2);
    const std::size_t take = len < script.size() ? len : script.size();
    out.push_back(script.first(take));
    script = script.subspan(take);
  }
  return out;
}

}  // namespace webrtc::dtls::testing

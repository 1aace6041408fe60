#pragma once
// A short encoded stream for tests that consume access units: `count` moving pictures from the
// host encoder, a keyframe first and wherever `keyframes_at` asks.

#include <algorithm>
#include <vector>

#include "src/remote_desktop/host/encoder.hpp"
#include "tests/src/remote_desktop/host/frame_collector.hpp"
#include "tests/src/remote_desktop/host/synthetic_picture.hpp"

namespace quillmere::remote_desktop::host::testing {

inline std::vector<EncodedFrame> encoded_stream(std::uint32_t width, std::uint32_t height,
                                                std::uint32_t count,
                                                const std::vector<std::uint32_t>& keyframes_at = {},
                                                std::uint32_t bit_rate = kStartBitRate) {
  FrameCollector collector;
  auto encoder = Encoder::create(width, height, collector.sink());
  if (!encoder || !encoder->set_rate(bit_rate)) {
    return {};
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    if (std::find(keyframes_at.begin(), keyframes_at.end(), i) != keyframes_at.end()) {
      encoder->request_keyframe();
    }
    if (!encoder->encode(synthetic_picture(width, height, i), 1'000 + i * 33'333) ||
        // One at a time, so the real-time backlog never drops one.
        !collector.wait_for(i + 1)) {
      return {};
    }
  }
  return collector.errors().empty() ? collector.frames() : std::vector<EncodedFrame>{};
}

}  // namespace quillmere::remote_desktop::host::testing

#pragma once
// Pictures for encoder tests: a gradient with a bright square whose place depends on `step`, so
// consecutive pictures differ the way a moving window does.

#include <cstdint>
#include <vector>

#include "platform/mac/video_toolbox/pixel_buffer.hpp"

namespace quillmere::remote_desktop::host::testing {

inline mac::vt::PixelBufferRef synthetic_picture(std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t step) {
  std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
  const std::uint32_t side = height / 4 + 1;
  const std::uint32_t left = (step * 8) % (width > side ? width - side : 1);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &bgra[(std::size_t{y} * width + x) * 4];
      const bool square = x >= left && x < left + side && y >= height / 3 && y < height / 3 + side;
      p[0] = square ? 240 : static_cast<std::uint8_t>(x * 255 / width);
      p[1] = square ? 240 : static_cast<std::uint8_t>(y * 255 / height);
      // Noise, so that the bit rate shows in the size of the frames.
      const std::uint32_t noise = (x * 7919U + y * 104729U + step * 31337U) * 2654435761U;
      p[2] = square ? 240 : static_cast<std::uint8_t>(noise >> 24);
      p[3] = 255;
    }
  }
  return mac::vt::PixelBuffer::from_bgra(bgra.data(), width, height, width * 4, width, height);
}

}  // namespace quillmere::remote_desktop::host::testing

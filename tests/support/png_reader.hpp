#pragma once
// libpng's reader, independent of our PNG writer: what tests check written pictures with.

#include <png.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace testing_support {

struct DecodedPng {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  std::array<int, 4> at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

// None when libpng refuses the bytes.
inline std::optional<DecodedPng> decode_png(const std::uint8_t* data, std::size_t size) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  DecodedPng d{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  d.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) {
    return std::nullopt;
  }
  return d;
}

}  // namespace testing_support

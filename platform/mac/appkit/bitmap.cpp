#include "platform/mac/appkit/bitmap.hpp"

#include <cairo.h>

#include <cstring>

namespace appkit {

std::shared_ptr<Bitmap> Bitmap::make(int width, int height) {
  // 16384 pixels a side keeps one bitmap under 1 GiB.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
    return nullptr;
  }
  auto bitmap = std::make_shared<Bitmap>();
  bitmap->width = width;
  bitmap->height = height;
  bitmap->stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
  bitmap->pixels.assign(static_cast<std::size_t>(bitmap->stride) * height, 0);
  return bitmap;
}

std::uint32_t Bitmap::pixel(int x, int y) const {
  std::uint32_t v = 0;
  std::memcpy(&v, pixels.data() + static_cast<std::size_t>(y) * stride + x * 4, 4);
  return v;
}

}  // namespace appkit

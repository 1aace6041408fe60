#pragma once
// A drawn picture: premultiplied 32-bit pixels in native byte order (cairo's ARGB32, which on
// little-endian machines is B, G, R, A in memory), rows `stride` bytes apart.

#include <cstdint>
#include <memory>
#include <vector>

namespace appkit {

struct Bitmap {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> pixels;

  // A cleared (transparent) bitmap; null for a non-positive or oversized request.
  static std::shared_ptr<Bitmap> make(int width, int height);
  std::uint32_t pixel(int x, int y) const;
};

using BitmapRef = std::shared_ptr<Bitmap>;

}  // namespace appkit

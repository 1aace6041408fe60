#include <zlib.h>

#include <array>

#include "src/apple_control/capture.hpp"

namespace quillmere::apple_control {
namespace {

void put_u32(base::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

void chunk(base::Bytes& out, const char* type, const base::Bytes& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const auto crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

std::uint8_t unpremultiply(std::uint8_t c, std::uint8_t a) {
  return a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255, (c * 255 + a / 2) / a));
}

// Filter type 0 rows of RGBA from native-endian premultiplied ARGB words.
base::Bytes raw_rows(const appkit::Bitmap& b) {
  base::Bytes raw;
  raw.reserve(static_cast<std::size_t>(b.height) * (1 + b.width * 4));
  for (int y = 0; y < b.height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < b.width; ++x) {
      const std::uint32_t p = b.pixel(x, y);
      const auto a = static_cast<std::uint8_t>(p >> 24);
      raw.push_back(unpremultiply(static_cast<std::uint8_t>(p >> 16), a));
      raw.push_back(unpremultiply(static_cast<std::uint8_t>(p >> 8), a));
      raw.push_back(unpremultiply(static_cast<std::uint8_t>(p), a));
      raw.push_back(a);
    }
  }
  return raw;
}

}  // namespace

base::Bytes png_bytes(const appkit::Bitmap& bitmap) {
  const base::Bytes raw = raw_rows(bitmap);
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  base::Bytes idat(size);
  if (compress2(idat.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
    return {};
  }
  idat.resize(size);
  base::Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  base::Bytes ihdr;
  put_u32(ihdr, static_cast<std::uint32_t>(bitmap.width));
  put_u32(ihdr, static_cast<std::uint32_t>(bitmap.height));
  // 8 bits per sample, colour type 6 (RGBA), deflate, adaptive filtering, no interlace.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", idat);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace quillmere::apple_control

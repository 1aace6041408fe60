#pragma once
// The stand-in of a pixel buffer: one picture in '420v' form (bi-planar 4:2:0 Y'CbCr, video
// range), the format screen capture delivers and the encoder and decoder take. A buffer is
// shared by reference counting (retain and release are copies of the shared pointer) and is not
// changed once handed on, so any thread may read it.

#include <cstdint>
#include <memory>
#include <vector>

namespace mac::vt {

// '420v'
inline constexpr std::uint32_t kPixelFormat420v = 0x34323076;

struct PixelBuffer {
  std::uint32_t width = 0;           // even, at least 2
  std::uint32_t height = 0;          // even, at least 2
  std::vector<std::uint8_t> luma;    // width × height, stride width
  std::vector<std::uint8_t> chroma;  // interleaved Cb Cr, width × height / 2, stride width

  // A black picture of the given (even, non-zero) size.
  static std::shared_ptr<PixelBuffer> create(std::uint32_t width, std::uint32_t height);

  // A picture converted from 32-bit pixels in memory order B, G, R, A (the X11 and cairo
  // form), scaled to the given size. `stride` is in bytes.
  static std::shared_ptr<PixelBuffer> from_bgra(const std::uint8_t* pixels, std::uint32_t width,
                                                std::uint32_t height, std::uint32_t stride,
                                                std::uint32_t out_width, std::uint32_t out_height);

  // Converts 32-bit B, G, R, A pixels into this buffer, scaled to its size. `scratch` holds
  // the scaled pixels between the two steps and is reused by the caller across frames.
  void fill_from_bgra(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                      std::uint32_t stride, std::vector<std::uint8_t>& scratch);

  // The picture as 32-bit pixels in memory order B, G, R, A, stride width × 4.
  std::vector<std::uint8_t> to_bgra() const;
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

}  // namespace mac::vt

#include "platform/mac/video_toolbox/pixel_buffer.hpp"

#include <libyuv.h>

namespace mac::vt {

std::shared_ptr<PixelBuffer> PixelBuffer::create(std::uint32_t width, std::uint32_t height) {
  auto buffer = std::make_shared<PixelBuffer>();
  buffer->width = width;
  buffer->height = height;
  buffer->luma.assign(std::size_t{width} * height, 16);
  buffer->chroma.assign(std::size_t{width} * height / 2, 128);
  return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::from_bgra(const std::uint8_t* pixels, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t stride,
                                                    std::uint32_t out_width,
                                                    std::uint32_t out_height) {
  auto buffer = create(out_width, out_height);
  std::vector<std::uint8_t> scratch;
  buffer->fill_from_bgra(pixels, width, height, stride, scratch);
  return buffer;
}

void PixelBuffer::fill_from_bgra(const std::uint8_t* pixels, std::uint32_t in_width,
                                 std::uint32_t in_height, std::uint32_t stride,
                                 std::vector<std::uint8_t>& scratch) {
  // libyuv's "ARGB" is B, G, R, A in memory.
  const std::uint8_t* source = pixels;
  int source_stride = static_cast<int>(stride);
  if (in_width != width || in_height != height) {
    scratch.resize(std::size_t{width} * height * 4);
    libyuv::ARGBScale(pixels, source_stride, static_cast<int>(in_width),
                      static_cast<int>(in_height), scratch.data(), static_cast<int>(width * 4),
                      static_cast<int>(width), static_cast<int>(height), libyuv::kFilterBilinear);
    source = scratch.data();
    source_stride = static_cast<int>(width * 4);
  }
  const int w = static_cast<int>(width);
  libyuv::ARGBToNV12(source, source_stride, luma.data(), w, chroma.data(), w, w,
                     static_cast<int>(height));
}

std::vector<std::uint8_t> PixelBuffer::to_bgra() const {
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  const int w = static_cast<int>(width);
  libyuv::NV12ToARGB(luma.data(), w, chroma.data(), w, out.data(), w * 4, w,
                     static_cast<int>(height));
  return out;
}

}  // namespace mac::vt

#include "platform/mac/video_toolbox/pixel_buffer_pool.hpp"

namespace mac::vt {
namespace {

// More idle buffers than this are freed: a short burst must not pin memory for good.
constexpr std::size_t kMaxIdle = 6;

}  // namespace

PixelBufferPool::PixelBufferPool() : shelf_(std::make_shared<Shelf>()) {}

std::shared_ptr<PixelBuffer> PixelBufferPool::acquire(std::uint32_t width, std::uint32_t height) {
  std::unique_ptr<PixelBuffer> buffer;
  {
    std::lock_guard lock(shelf_->mutex);
    if (shelf_->width != width || shelf_->height != height) {
      shelf_->idle.clear();
      shelf_->width = width;
      shelf_->height = height;
    }
    if (!shelf_->idle.empty()) {
      buffer = std::move(shelf_->idle.back());
      shelf_->idle.pop_back();
    }
  }
  if (!buffer) {
    std::shared_ptr<PixelBuffer> fresh = PixelBuffer::create(width, height);
    buffer = std::make_unique<PixelBuffer>(std::move(*fresh));
  }
  // The deleter holds the shelf only weakly, so a pool can go before its buffers.
  std::weak_ptr<Shelf> home = shelf_;
  return {buffer.release(), [home](PixelBuffer* p) {
            std::unique_ptr<PixelBuffer> owned(p);
            if (auto shelf = home.lock()) {
              std::lock_guard lock(shelf->mutex);
              if (p->width == shelf->width && p->height == shelf->height &&
                  shelf->idle.size() < kMaxIdle) {
                shelf->idle.push_back(std::move(owned));
              }
            }
          }};
}

std::size_t PixelBufferPool::idle_count() const {
  std::lock_guard lock(shelf_->mutex);
  return shelf_->idle.size();
}

}  // namespace mac::vt

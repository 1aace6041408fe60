#pragma once
// The stand-in of a pixel-buffer pool: pictures of one size are handed out and come back to the
// pool when their last reference is dropped, so a steady stream allocates nothing per frame.
// A request for another size empties the pool and starts over at that size.
//
// Any thread may call acquire; buffers may outlive the pool (they are then simply freed).

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/mac/video_toolbox/pixel_buffer.hpp"

namespace mac::vt {

class PixelBufferPool {
 public:
  PixelBufferPool();

  // A buffer of the given even, non-zero size; its contents are whatever the last user left.
  std::shared_ptr<PixelBuffer> acquire(std::uint32_t width, std::uint32_t height);

  // Buffers waiting for reuse.
  std::size_t idle_count() const;

 private:
  struct Shelf {
    std::mutex mutex;
    std::uint32_t width = 0, height = 0;             // guarded by mutex
    std::vector<std::unique_ptr<PixelBuffer>> idle;  // guarded by mutex
  };
  std::shared_ptr<Shelf> shelf_;
};

}  // namespace mac::vt

#pragma once
// A frame sink for tests: keeps what the capture or encoder delivers and lets the test wait for
// a number of deliveries.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "src/remote_desktop/host/frame_sink.hpp"

namespace quillmere::remote_desktop::host::testing {

class FrameCollector {
 public:
  FrameSink sink() {
    return [this](FrameOrError item) {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      changed_.notify_all();
    };
  }

  // True when at least `n` items arrived within the timeout.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
  }

  std::vector<FrameOrError> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

  std::vector<EncodedFrame> frames() {
    std::vector<EncodedFrame> out;
    for (auto& item : items()) {
      if (auto* f = std::get_if<EncodedFrame>(&item)) {
        out.push_back(*f);
      }
    }
    return out;
  }

  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (auto& item : items()) {
      if (auto* e = std::get_if<std::string>(&item)) {
        out.push_back(*e);
      }
    }
    return out;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FrameOrError> items_;
};

}  // namespace quillmere::remote_desktop::host::testing

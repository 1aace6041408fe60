#pragma once
// The process-wide switch to the fake backends: false at start, set by the install of every
// fake except the media fake and the remote-desktop viewer fake, never cleared. Bodies read it
// with a plain load before they touch any system facility.

#include <atomic>

namespace quillmere::fake {

inline std::atomic<bool> ENABLED{false};

inline bool enabled() {
  return ENABLED.load(std::memory_order_relaxed);
}

}  // namespace quillmere::fake

#pragma once
// The process-wide switch to the fake backends: false at start, set by the install of every
// fake except the media fake and the remote-desktop viewer fake, never cleared. Each class reads
// it in one place, `pick`, on every call and before it touches any system facility.

#include <atomic>

namespace quillmere::fake {

inline std::atomic<bool> ENABLED{false};

inline bool enabled() {
  return ENABLED.load(std::memory_order_relaxed);
}

// A class's fake backend while the switch is set, else its real one. Callers pick again on
// every call: a fake can be installed while the process runs.
template <typename Backend>
const Backend& pick(const Backend& real, const Backend& headless) {
  return enabled() ? headless : real;
}

}  // namespace quillmere::fake

#pragma once
// The benchmark's animation: a small X client on the host display that covers the screen and
// redraws at a steady 30 frames per second a moving box and the frame counter, remembering when
// each counter value was on the screen (after a round trip to the server).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rd_bench {

using Clock = std::chrono::steady_clock;

class Animation {
 public:
  // False when the display cannot be opened.
  bool start(const std::string& display, int width, int height);
  void stop();
  ~Animation() { stop(); }

  // When counter value `counter` (masked) was last drawn; false if never.
  bool drawn_at(std::uint32_t counter, Clock::time_point* at) const;

 private:
  void run(void* display, int width, int height);

  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> drawn_;  // guarded by mutex_, indexed by counter value
  std::vector<bool> seen_;                // guarded by mutex_
};

}  // namespace rd_bench

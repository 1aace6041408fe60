#pragma once
// Reads the frame counter back from a window on the viewer's display: it finds the window by
// name, works out where the host picture lies in it, and polls the counter's row of blocks
// (a small XGetImage), noting when each new counter value first appears.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/remote_desktop/animation.hpp"

namespace rd_bench {

// Where the host picture is shown inside the window, in window pixels.
struct PictureArea {
  int x = 0, y = 0, width = 0, height = 0;
};

struct Sighting {
  std::uint32_t counter;
  Clock::time_point at;
};

class CounterReader {
 public:
  // `area_of` maps the window's size to the picture's place in it.
  using AreaOf = std::function<PictureArea(int window_width, int window_height)>;

  // False when the display cannot be opened.
  bool start(const std::string& display, std::string window_name, int host_width, int host_height,
             AreaOf area_of);
  void stop();
  ~CounterReader() { stop(); }

  // Sightings so far (each a counter value different from the one before it).
  std::vector<Sighting> sightings() const;
  bool window_found() const { return found_.load(); }

 private:
  void run(void* display);

  std::string name_;
  int host_width_ = 0, host_height_ = 0;
  AreaOf area_of_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> found_{false};
  mutable std::mutex mutex_;
  std::vector<Sighting> sightings_;  // guarded by mutex_
};

// The aspect-fitted place of a `w` × `h` picture in an area at (x, y) of size aw × ah.
PictureArea fit(int w, int h, int x, int y, int aw, int ah);

}  // namespace rd_bench

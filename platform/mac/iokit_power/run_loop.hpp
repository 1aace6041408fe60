#pragma once
// A poll-based run loop, one per thread: descriptor sources, repeating timers and observers of
// the loop's entry, run until stopped.
//
// Sources, timers and observers are added and removed on the loop's own thread; stop() and
// wake() may be called from any thread (an eventfd wakes the poll). Callbacks run on the loop's
// thread, one at a time.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace mac::iokit_power {

class RunLoop {
 public:
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop();

  // The calling thread's loop, made on first use; shared so another thread may hold it to stop
  // it.
  static std::shared_ptr<RunLoop> current();

  void add_source(int fd, std::function<void()> on_readable);
  void remove_source(int fd);
  // Returns an id for remove_timer; the first call comes one interval after run() starts.
  int add_timer(std::chrono::milliseconds interval, std::function<void()> on_fire);
  void remove_timer(int id);
  // Called once, when run() next starts.
  void add_entry_observer(std::function<void()> on_entry);

  // Runs until stop(); a stop() before run() makes the next run() return after its observers.
  void run();
  void stop();
  void wake();

 private:
  RunLoop();
  struct Timer {
    std::chrono::milliseconds interval;
    std::chrono::steady_clock::time_point due;
    std::function<void()> on_fire;
  };
  int wake_fd_ = -1;
  std::atomic<bool> stop_requested_{false};
  // Owner thread only.
  std::map<int, std::function<void()>> sources_;
  std::map<int, Timer> timers_;
  int next_timer_ = 1;
  std::vector<std::function<void()>> entry_observers_;
};

}  // namespace mac::iokit_power

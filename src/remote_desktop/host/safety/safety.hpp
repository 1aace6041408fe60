#pragma once
// The person at the host always wins: a listen-only tap on a thread of its own reports local
// mouse and key activity (anything not carrying the injected-event marker), and lock_screen
// locks the screen when a session that showed the screen ends.
//
//   auto monitor = Monitor::start(on_local_input, on_tap_lost);
//   ...
//   monitor->running->store(false, std::memory_order_release);  // stops the thread

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/base/error.hpp"
#include "platform/mac/cg_event/tap.hpp"

namespace quillmere::remote_desktop::host::safety {

using Callback = std::function<void()>;

// The tapped event types: buttons, moves, drags, keys, flags and scrolls.
inline constexpr std::uint64_t kTapMask = [] {
  std::uint64_t mask = 0;
  for (std::uint32_t type : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 10u, 11u, 12u, 22u, 25u, 26u, 27u}) {
    mask |= mac::cg_event::event_mask_bit(type);
  }
  return mask;
}();

// Handed to the tap callback as its user data; owned by the monitor thread.
struct Observer {
  std::optional<mac::cg_event::Point> last_location;
  Callback on_local_input;
};

// The tap callback: calls the observer's on_local_input for every unmarked click, key,
// modifier change or scroll, and for an unmarked move of more than 3 points (by its own delta
// or away from where local input was last seen). Returns the event unchanged.
mac::cg_event::Event* observe(void* proxy, std::uint32_t type, mac::cg_event::Event* event,
                              void* user_info);

class Monitor {
 public:
  // True while the monitor thread should run; clear it (release) to stop the thread.
  std::shared_ptr<std::atomic<bool>> running;

  // Starts the monitor thread and waits up to `timeout` (2 s) for its tap. Both callbacks run on
  // the monitor thread: on_local_input for each local event, on_tap_lost once if the tap dies while
  // still running. Error "local_monitor_unavailable" when the tap cannot be made (reported at
  // once) or the thread does not answer in time. Blocks; any thread.
  [[nodiscard]] static base::Result<Monitor> start(
      Callback on_local_input, Callback on_tap_lost,
      std::chrono::milliseconds timeout = std::chrono::seconds(2));

  // Waits up to `timeout` for the thread to have torn its tap down; true when it has.
  bool wait_stopped(std::chrono::milliseconds timeout) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Locks the screen: the immediate lock, else the session-suspend tool, else display sleep.
// Never fails; blocks until the tools it started have exited.
void lock_screen();

}  // namespace quillmere::remote_desktop::host::safety

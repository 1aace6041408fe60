#include "src/remote_desktop/host/safety/safety.hpp"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/mac/screen_lock/screen_lock.hpp"
#include "src/remote_desktop/host/input/input.hpp"
#include "src/remote_desktop/host/safety/errors.hpp"

namespace quillmere::remote_desktop::host::safety {
namespace {

namespace cg = mac::cg_event;

constexpr double kLocalMoveThreshold = 3.0;
constexpr auto kRunSlice = std::chrono::milliseconds(50);

}  // namespace

struct Monitor::Shared {
  enum class Phase { starting, ready, ended };
  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::starting;  // guarded by mutex
  bool stopped = false;           // guarded by mutex: the tap is gone

  void set(Phase next) {
    std::lock_guard lock(mutex);
    if (phase == Phase::starting) {
      phase = next;
    }
    if (next == Phase::ended) {
      stopped = true;
    }
    changed.notify_all();
  }
};

cg::Event* observe(void*, std::uint32_t type, cg::Event* event, void* user_info) {
  if (type > 63 || event == nullptr || user_info == nullptr) {
    return event;
  }
  auto& observer = *static_cast<Observer*>(user_info);
  const bool moved = type == cg::kMouseMoved;
  const bool big_delta =
      moved && std::hypot(static_cast<double>(event->delta_x),
                          static_cast<double>(event->delta_y)) > kLocalMoveThreshold;
  if (event->user_data == input::kInjectedEventMarker) {
    return event;
  }
  const cg::Point at = event->location;
  if (moved) {
    if (!observer.last_location) {
      observer.last_location = at;
    }
    const auto& last = *observer.last_location;
    if (!big_delta && std::hypot(at.x - last.x, at.y - last.y) <= kLocalMoveThreshold) {
      return event;
    }
  }
  observer.last_location = at;
  if (observer.on_local_input) {
    observer.on_local_input();
  }
  return event;
}

base::Result<Monitor> Monitor::start(Callback on_local_input, Callback on_tap_lost,
                                     std::chrono::milliseconds timeout) {
  Monitor monitor;
  monitor.running = std::make_shared<std::atomic<bool>>(true);
  monitor.shared_ = std::make_shared<Shared>();
  std::thread([running = monitor.running, shared = monitor.shared_,
               on_local_input = std::move(on_local_input), on_tap_lost = std::move(on_tap_lost)] {
    Observer observer{std::nullopt, on_local_input};
    auto tap = cg::Tap::create(kTapMask, &observe, &observer);
    if (tap == nullptr) {
      shared->set(Shared::Phase::ended);
      return;
    }
    shared->set(Shared::Phase::ready);
    while (running->load(std::memory_order_acquire) && tap->enabled()) {
      tap->run_for(kRunSlice);
    }
    tap.reset();
    // Still meant to run: the tap died under us.
    if (running->load(std::memory_order_acquire) && on_tap_lost) {
      on_tap_lost();
    }
    shared->set(Shared::Phase::ended);
  }).detach();

  std::unique_lock lock(monitor.shared_->mutex);
  monitor.shared_->changed.wait_for(
      lock, timeout, [&] { return monitor.shared_->phase != Shared::Phase::starting; });
  if (monitor.shared_->phase != Shared::Phase::ready) {
    monitor.running->store(false, std::memory_order_release);
    return base::fail(errors::kLocalMonitorUnavailable, "the input tap could not be installed");
  }
  return monitor;
}

bool Monitor::wait_stopped(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->stopped; });
}

void lock_screen() {
  namespace sl = mac::screen_lock;
  if (void* login = sl::open_framework(sl::kLoginFrameworkPath)) {
    const auto lock = sl::lookup_lock_function(login, "SACLockScreenImmediate");
    const int result = lock != nullptr ? lock() : -1;
    sl::close_framework(login);
    if (result == 0) {
      return;
    }
  }
  if (sl::run_tool(sl::Tool::session_suspend) == 0) {
    return;
  }
  (void)sl::run_tool(sl::Tool::display_sleep);
}

}  // namespace quillmere::remote_desktop::host::safety

#include "platform/mac/iokit_power/run_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace mac::iokit_power {

RunLoop::RunLoop() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RunLoop::~RunLoop() {
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
  }
}

std::shared_ptr<RunLoop> RunLoop::current() {
  thread_local std::shared_ptr<RunLoop> loop(new RunLoop());
  return loop;
}

void RunLoop::add_source(int fd, std::function<void()> on_readable) {
  sources_[fd] = std::move(on_readable);
}

void RunLoop::remove_source(int fd) {
  sources_.erase(fd);
}

int RunLoop::add_timer(std::chrono::milliseconds interval, std::function<void()> on_fire) {
  const int id = next_timer_++;
  timers_[id] = {interval, std::chrono::steady_clock::now() + interval, std::move(on_fire)};
  return id;
}

void RunLoop::remove_timer(int id) {
  timers_.erase(id);
}

void RunLoop::add_entry_observer(std::function<void()> on_entry) {
  entry_observers_.push_back(std::move(on_entry));
}

void RunLoop::stop() {
  stop_requested_ = true;
  wake();
}

void RunLoop::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void RunLoop::run() {
  auto observers = std::move(entry_observers_);
  entry_observers_.clear();
  for (auto& observer : observers) {
    observer();
  }
  while (!stop_requested_.exchange(false)) {
    std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}};
    for (const auto& [fd, unused] : sources_) {
      fds.push_back({fd, POLLIN, 0});
    }
    auto now = std::chrono::steady_clock::now();
    int timeout = -1;
    for (const auto& [id, timer] : timers_) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(timer.due - now);
      timeout = timeout < 0
                    ? static_cast<int>(std::max<std::int64_t>(wait.count(), 0))
                    : std::min(timeout, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      return;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      auto it = sources_.find(fds[i].fd);
      // A callback may have removed a later source.
      if (fds[i].revents != 0 && it != sources_.end()) {
        auto callback = it->second;
        callback();
      }
    }
    now = std::chrono::steady_clock::now();
    std::vector<int> due;
    for (const auto& [id, timer] : timers_) {
      if (timer.due <= now) {
        due.push_back(id);
      }
    }
    for (int id : due) {
      auto it = timers_.find(id);
      if (it != timers_.end()) {
        it->second.due = now + it->second.interval;
        auto callback = it->second.on_fire;
        callback();
      }
    }
  }
}

}  // namespace mac::iokit_power

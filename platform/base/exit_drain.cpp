#include "platform/base/exit_drain.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {
namespace {

struct Drain {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t live = 0;                        // guarded by mutex
  std::vector<std::function<void()>> actions;  // guarded by mutex
};

// Never destroyed: live work may end during the exit itself.
Drain& drain() {
  static auto* state = new Drain();
  return *state;
}

}  // namespace

LiveWork::LiveWork() {
  std::lock_guard lock(drain().mutex);
  ++drain().live;
}

LiveWork::~LiveWork() {
  std::lock_guard lock(drain().mutex);
  if (--drain().live == 0) {
    drain().ended.notify_all();
  }
}

void add_exit_action(std::function<void()> action) {
  std::lock_guard lock(drain().mutex);
  drain().actions.push_back(std::move(action));
}

bool drain_before_exit(std::chrono::steady_clock::duration budget) {
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(drain().mutex);
    actions.swap(drain().actions);
  }
  // Outside the lock: an action may end work that releases its LiveWork at once.
  for (auto& action : actions) {
    action();
  }
  std::unique_lock lock(drain().mutex);
  return drain().ended.wait_for(lock, budget, [] { return drain().live == 0; });
}

}  // namespace base

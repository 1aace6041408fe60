#include "platform/framework/context.hpp"

namespace framework {

void CleanupRegistration::end() {
  if (auto context = context_.lock()) {
    context->remove(id_);
  }
  context_.reset();
}

CleanupRegistration Context::add_cleanup(std::function<void()> action) {
  std::unique_lock lock(mutex_);
  if (ended_) {
    lock.unlock();
    action();
    return {};
  }
  const std::uint64_t id = next_id_++;
  actions_.emplace(id, std::move(action));
  return CleanupRegistration(weak_from_this(), id);
}

void Context::end() {
  std::map<std::uint64_t, std::function<void()>> actions;
  {
    std::lock_guard lock(mutex_);
    if (ended_) {
      return;
    }
    ended_ = true;
    actions.swap(actions_);
  }
  // Actions run without the lock: they may register or end other registrations.
  for (auto& [id, action] : actions) {
    action();
  }
}

bool Context::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void Context::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  actions_.erase(id);
}

}  // namespace framework

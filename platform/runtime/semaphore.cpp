#include "platform/runtime/semaphore.hpp"

namespace runtime {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void Permit::release() {
  if (!owner_) {
    return;
  }
  internal::Waker waker;
  {
    std::lock_guard lock(owner_->mutex);
    ++owner_->available;
    if (!owner_->waiters.empty()) {
      waker = std::move(owner_->waiters.front());
      owner_->waiters.pop_front();
    }
  }
  owner_.reset();
  waker.wake();
}

Semaphore::Semaphore(std::size_t permits) : shared_(std::make_shared<Permit::Shared>()) {
  shared_->available = permits;
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->available == 0) {
    return std::nullopt;
  }
  --shared_->available;
  return Permit(shared_);
}

asio::awaitable<Permit> Semaphore::acquire() {
  while (true) {
    bool got = false;
    co_await internal::suspend_until_woken([&](internal::Waker& waker) {
      std::lock_guard lock(shared_->mutex);
      if (shared_->available > 0) {
        --shared_->available;
        got = true;
        return false;
      }
      shared_->waiters.push_back(std::move(waker));
      return true;
    });
    if (got) {
      co_return Permit(shared_);
    }
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->available;
}

}  // namespace runtime

#pragma once
// Single-use reply channel. A sender destroyed without sending is observable: the receiver
// then gets nullopt. Thread-safe; the receiver awaits from any executor.
//
//   auto [tx, rx] = runtime::oneshot<int>();
//   std::move(tx).send(7);
//   std::optional<int> v = co_await std::move(rx).recv();  // nullopt: sender dropped

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/waker.hpp"

namespace runtime {
namespace internal {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;      // guarded by mutex
  bool sender_done = false;    // guarded by mutex; sent or dropped
  bool receiver_alive = true;  // guarded by mutex
  Waker waiter;                // guarded by mutex
};

}  // namespace internal

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { finish(std::nullopt); }

  // Delivers the value; false (value dropped) when the receiver is gone.
  bool send(T value) && { return finish(std::move(value)); }

  // True once the receiver is gone, so a producer can skip work nobody awaits.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<internal::OneshotState<T>> s) : state_(std::move(s)) {}

  bool finish(std::optional<T> value) {
    if (!state_) {
      return false;
    }
    auto state = std::move(state_);
    internal::Waker waker;
    bool delivered = false;
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      if (state->receiver_alive && value) {
        state->value = std::move(value);
        delivered = true;
      }
      waker = std::move(state->waiter);
    }
    waker.wake();
    return delivered;
  }

  std::shared_ptr<internal::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
    }
  }

  // The value, or nullopt when the sender was dropped without sending.
  asio::awaitable<std::optional<T>> recv() {
    co_await internal::suspend_until_woken([this](internal::Waker& waker) {
      std::lock_guard lock(state_->mutex);
      if (state_->sender_done) {
        return false;
      }
      state_->waiter = std::move(waker);
      return true;
    });
    std::lock_guard lock(state_->mutex);
    co_return std::move(state_->value);
  }

  // Non-blocking look: the value if it has arrived.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<internal::OneshotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<internal::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace runtime

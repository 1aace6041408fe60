#pragma once
// Unbounded multi-producer, single-consumer channel.
//
// Senders never block. The receiver awaits from any executor (engine thread or runtime task).
// The channel closes when its last strong sender is gone; values already queued stay readable,
// and `Receiver::is_closed` tells the reader that no more will come. A `WeakSender` names the
// channel without keeping it open. Thread-safe throughout.
//
//   auto [tx, rx] = runtime::unbounded<int>();
//   tx.send(1);                               // false once the receiver is gone
//   std::optional<int> v = co_await rx.recv(); // nullopt: closed and drained

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/waker.hpp"

namespace runtime {
namespace internal {

template <class T>
struct UnboundedState {
  std::mutex mutex;
  std::deque<T> queue;         // guarded by mutex
  std::size_t senders = 0;     // guarded by mutex; strong senders alive
  bool receiver_alive = true;  // guarded by mutex
  Waker waiter;                // guarded by mutex
};

}  // namespace internal

template <class T>
class Receiver;
template <class T>
class WeakSender;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { retain(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value; false (value dropped) when the receiver is gone.
  bool send(T value) const {
    internal::Waker waker;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) {
        return false;
      }
      state_->queue.push_back(std::move(value));
      waker = std::move(state_->waiter);
    }
    waker.wake();
    return true;
  }

  bool same_channel(const Sender& other) const { return state_ == other.state_; }
  bool same_channel(const WeakSender<T>& other) const;

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  WeakSender<T> downgrade() const { return WeakSender<T>(state_); }

 private:
  friend class WeakSender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();

  // Takes a state whose sender count already includes this sender.
  explicit Sender(std::shared_ptr<internal::UnboundedState<T>> state) : state_(std::move(state)) {}

  void retain() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  void release() {
    if (!state_) {
      return;
    }
    internal::Waker waker;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        waker = std::move(state_->waiter);
      }
    }
    waker.wake();
  }

  std::shared_ptr<internal::UnboundedState<T>> state_;
};

template <class T>
class WeakSender {
 public:
  WeakSender() = default;

  // A strong sender, or nullopt when no strong sender is left (the channel is closed for good).
  std::optional<Sender<T>> upgrade() const {
    auto state = state_.lock();
    if (!state) {
      return std::nullopt;
    }
    std::lock_guard lock(state->mutex);
    if (state->senders == 0) {
      return std::nullopt;
    }
    ++state->senders;
    return Sender<T>(std::move(state));
  }

 private:
  friend class Sender<T>;
  explicit WeakSender(const std::shared_ptr<internal::UnboundedState<T>>& state) : state_(state) {}
  std::weak_ptr<internal::UnboundedState<T>> state_;
};

template <class T>
bool Sender<T>::same_channel(const WeakSender<T>& other) const {
  return other.state_.lock() == state_;
}

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) {
      return;
    }
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

  // Next value; nullopt once every sender is gone and the queue is drained. One reader at a time.
  asio::awaitable<std::optional<T>> recv() {
    while (true) {
      std::optional<T> value;
      bool ended = false;
      co_await internal::suspend_until_woken([&](internal::Waker& waker) {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
          value = std::move(state_->queue.front());
          state_->queue.pop_front();
          return false;
        }
        if (state_->senders == 0) {
          ended = true;
          return false;
        }
        state_->waiter = std::move(waker);
        return true;
      });
      if (value || ended) {
        co_return value;
      }
    }
  }

  // Non-blocking take; nullopt when nothing is queued.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) {
      return std::nullopt;
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  // True when no strong sender is left (queued values may remain).
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();
  explicit Receiver(std::shared_ptr<internal::UnboundedState<T>> state)
      : state_(std::move(state)) {}
  std::shared_ptr<internal::UnboundedState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto state = std::make_shared<internal::UnboundedState<T>>();
  state->senders = 1;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace runtime

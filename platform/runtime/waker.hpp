#pragma once
// One parked coroutine waiting for a state change, resumed on its own executor.
//
// The shared pieces of every awaitable primitive here: a waiter registers under the owner's
// mutex, and whoever changes the state takes the waiter out and wakes it after unlocking.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

namespace runtime::internal {

// A move-only wake-up: posts the stored completion handler to its associated executor, so the
// waiter never resumes inside the caller that woke it.
class Waker {
 public:
  Waker() = default;

  template <class Handler>
  static Waker from_handler(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    Waker w;
    w.wake_ = [executor, shared]() mutable { asio::post(executor, std::move(*shared)); };
    return w;
  }

  explicit operator bool() const { return static_cast<bool>(wake_); }

  void wake() {
    auto wake = std::move(wake_);
    wake_ = nullptr;
    if (wake) {
      wake();
    }
  }

 private:
  std::function<void()> wake_;
};

// Suspends the calling coroutine until `park` (called with the Waker, under the caller's own
// synchronisation) arranges for it to be woken. `park` returns false to resume at once.
template <class Park>
auto suspend_until_woken(Park park) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [park = std::move(park)](auto handler) mutable {
        Waker waker = Waker::from_handler(std::move(handler));
        if (!park(waker)) {
          waker.wake();
        }
      },
      asio::use_awaitable);
}

}  // namespace runtime::internal

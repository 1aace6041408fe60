#pragma once
// Counting semaphore with owned permits: a `Permit` returns its unit when destroyed, so a
// permit can travel with the work it guards. Thread-safe; waiters resume in arrival order.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/waker.hpp"

namespace runtime {

class Semaphore;

class Permit {
 public:
  Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

 private:
  friend class Semaphore;
  struct Shared;
  explicit Permit(std::shared_ptr<Shared> owner) : owner_(std::move(owner)) {}
  void release();
  std::shared_ptr<Shared> owner_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // A permit when one is free right now; never waits.
  std::optional<Permit> try_acquire();

  // Waits (suspending, never blocking a thread) until a permit is free.
  asio::awaitable<Permit> acquire();

  std::size_t available() const;

 private:
  std::shared_ptr<Permit::Shared> shared_;
};

struct Permit::Shared {
  mutable std::mutex mutex;
  std::size_t available;                // guarded by mutex
  std::deque<internal::Waker> waiters;  // guarded by mutex
};

}  // namespace runtime

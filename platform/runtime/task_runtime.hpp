#pragma once
// The shared task runtime: one process-wide Asio thread pool that long-running tasks (one per
// private-link session, blocking look-ups) run on. Created on first use, never destroyed,
// because detached tasks may outlive static destructors.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>

namespace runtime {

asio::thread_pool& shared_pool();

inline asio::any_io_executor executor() {
  return shared_pool().get_executor();
}

// Starts a detached coroutine task on the shared runtime. Any thread.
void spawn(asio::awaitable<void> task);

// Runs a blocking function on the runtime's blocking pool and resumes the caller with its
// result; the caller's thread is never blocked.
template <class F>
auto spawn_blocking(F work) -> asio::awaitable<decltype(work())>;

}  // namespace runtime

#include "platform/runtime/internal/spawn_blocking.hpp"

#pragma once
// Single-threaded executors for I/O-bound tasks that should never hop threads. Each is an
// io_context run by one thread of its own, so a task's socket waits, timers and the work posted
// to it all complete on that one thread: a wake-up costs one eventfd write at most, instead of
// a futex hand-off between pool workers. Created on first use, never destroyed, because detached
// tasks may outlive static destructors.

#include <asio/any_io_executor.hpp>

namespace runtime {

// How many such threads the process may start; tasks are spread over them in turn.
inline constexpr unsigned kIoThreads = 4;

// The executor of the next I/O thread, round robin; the thread starts on first use. Any thread.
asio::any_io_executor io_thread_executor();

}  // namespace runtime

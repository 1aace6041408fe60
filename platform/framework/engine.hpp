#pragma once
// The engine thread: the one thread that runs every JavaScript call, every asynchronous body
// and every listener call. Process-wide, started once, never destroyed.
//
// Work reaches it through one queue of its own, taken a whole batch per turn. Timers and
// sockets of the engine's executor live in an I/O context that the same thread polls between
// batches. After work the thread keeps looking for more for a few tens of microseconds before
// it sleeps, so a quick exchange with another thread costs no wake-up on either side.

#include <asio/any_io_executor.hpp>

#include "platform/framework/task.hpp"

namespace framework {

// Starts the engine thread if it is not running yet. Any thread.
void start_engine();

// The engine thread's executor; coroutines spawned on it are polled on the engine thread.
// Dispatching on the engine thread runs the handler at once; posting always queues it.
asio::any_io_executor engine_executor();

bool is_engine_thread();

// Runs `work` on the engine thread, after the work queued before it. Any thread.
void post_to_engine(Task work);

}  // namespace framework

#pragma once
// The engine thread: the one thread that runs every JavaScript call, every asynchronous body
// and every listener call. Process-wide, started once, never destroyed.

#include <asio/any_io_executor.hpp>
#include <functional>

namespace framework {

// Starts the engine thread if it is not running yet. Any thread.
void start_engine();

// The engine thread's executor; coroutines spawned on it are polled on the engine thread.
asio::any_io_executor engine_executor();

bool is_engine_thread();

// Runs `work` on the engine thread. Any thread.
void post_to_engine(std::function<void()> work);

}  // namespace framework

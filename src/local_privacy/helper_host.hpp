#pragma once
// The helper process host: starts the local-privacy helper with its three standard streams on
// pipes, turns each line it writes into a "stdout" / "stderr" event on local_privacy::EVENTS,
// writes JSON lines to its input, stops it in stages (input closed, SIGTERM, SIGKILL) and
// reports its end with one "exit" event. Output that a process started by the helper keeps
// open is read for at most 2 s after the helper itself has been reaped, so the run still ends.
// Every operation blocks its calling thread; call them from worker threads, never from the
// engine thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quillmere::local_privacy {

// Source of run identifiers and of storage temporary-file names; the first value is 1.
inline std::atomic<std::uint64_t> NEXT{1};

// Starts a helper for `req` ({"helperPath"?: string, "env"?: {key: string}}) and returns its
// run identifier in decimal. Holds runtime::activation_mutex() throughout. The helper gets no
// arguments and an environment made only of the accepted "env" entries. Fails "invalid_helper",
// "invalid_env", "helper_unavailable", or the installed-helper check's code. A failure registers
// nothing.
[[nodiscard]] base::Result<std::string> spawn_at(const base::Json& req,
                                                 const std::string& data_dir);

// Writes `line` and a line feed to the helper's input; concurrent writers are serialised.
// Fails "not_running" (no such run, or its input was closed by stop) or "pipe_closed".
[[nodiscard]] base::Status write(const std::string& run_id, const std::string& line);

// Closes the helper's input, waits `timeout` for it to end, sends SIGTERM, waits `timeout`
// again, then SIGKILL. Returns once the run's "exit" event has been sent; an unknown run
// returns at once. Never fails.
void stop(const std::string& run_id, std::chrono::milliseconds timeout);

// True while at least one run is registered.
bool running();

}  // namespace quillmere::local_privacy

#pragma once
// SSH installer runs: the process-wide run table and one "ssh-install" thread per run, which
// drives the SSH client on a pseudo-terminal of its own and reports everything as events on
// `ssh_install::EVENTS`:
//   {"event": "stdout" | "stderr", "id", "line"}
//   {"event": "passwordRequired", "id", "kind": "password" | "passphrase", "attempt": 1, 2, ...}
//   {"event": "exit", "id", "code": 0..255 | null}   or   {"event": "exit", "id", "error":
//   "timeout" | "start_failed"}
//   {"event": "cancelled", "id", "reason"}
// Exactly one of the last two kinds ends every started run, except a run cancelled "silent",
// which ends without an event. No event carries anything of a submitted password.
//
// The four operations are called from the engine thread; none of them suspends.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "src/ssh_install/request.hpp"

namespace quillmere::ssh_install {

inline constexpr std::chrono::milliseconds kCancelAllBound{1700};

struct RunOptions {
  // The SSH client. The class always uses /usr/bin/ssh; tests put a wrapper around it here.
  std::string program = kSshProgram;
};

// Starts a run of a validated request. "already_running" while a run of the id is in the
// table (that run is unaffected); "start_failed" when the thread cannot be created. Success
// means only that the run has begun.
[[nodiscard]] base::Status start(const Request& request, const RunOptions& options = {});

// Answers the open prompt of run `id` with `password` and a line feed, echo off. Fails with
// "not_waiting" (no such run, no unanswered prompt, cancelled, or terminal closed after the
// marker) or "input_failed" (the answer could not be written; the run goes on). Either way the
// prompt counts as answered. Keeps no copy of the password.
[[nodiscard]] base::Status submit(std::string_view id, std::string_view password);

// Marks run `id` cancelled with `reason`; "silent" replaces an earlier reason, any other
// reason only applies when none is set. True when the run exists. The run thread ends the
// child on its next turn.
bool cancel(std::string_view id, std::string_view reason);

// Cancels every run "silent" and waits until the table is empty, at most `bound`.
void cancel_all(std::chrono::milliseconds bound = kCancelAllBound);

// Runs currently in the table (for tests and diagnostics).
std::size_t run_count();

// Waits until run `id` has removed itself from the table, at most `timeout`; true when it has
// (its end event, if any, has been sent by then). For tests and diagnostics.
bool wait_for_run_end(std::string_view id, std::chrono::milliseconds timeout);

}  // namespace quillmere::ssh_install

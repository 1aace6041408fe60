#pragma once
// Error codes of the SSH installer, as JavaScript sees them.

namespace quillmere::ssh_install::errors {

// The request failed to decode or broke a rule; also a cancel id or reason that is not allowed.
inline constexpr const char* kInvalidRequest = "invalid_request";
// A run of this id is still in the run table.
inline constexpr const char* kAlreadyRunning = "already_running";
// The run's thread could not be created (from `start`); also an end event's error.
inline constexpr const char* kStartFailed = "start_failed";
// submitPassword: bad id, or an empty password or one holding NUL, LF or CR.
inline constexpr const char* kInvalidInput = "invalid_input";
// submitPassword: no run of this id waits for an answer, or its terminal is closed.
inline constexpr const char* kNotWaiting = "not_waiting";
// submitPassword: turning off echo or writing the answer failed.
inline constexpr const char* kInputFailed = "input_failed";

}  // namespace quillmere::ssh_install::errors

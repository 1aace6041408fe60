#pragma once
// Error codes of the SSH installer, as JavaScript sees them.

#include "platform/base/errors.hpp"

namespace quillmere::ssh_install::errors {

// The request failed to decode or broke a rule; also a cancel id or reason that is not allowed.
using base::errors::kInvalidRequest;
// A run of this id is still in the run table.
inline constexpr base::ErrorCode kAlreadyRunning{"already_running"};
// The run's thread could not be created (from `start`); also an end event's error.
inline constexpr base::ErrorCode kStartFailed{"start_failed"};
// submitPassword: bad id, or an empty password or one holding NUL, LF or CR.
inline constexpr base::ErrorCode kInvalidInput{"invalid_input"};
// submitPassword: no run of this id waits for an answer, or its terminal is closed.
inline constexpr base::ErrorCode kNotWaiting{"not_waiting"};
// submitPassword: turning off echo or writing the answer failed.
inline constexpr base::ErrorCode kInputFailed{"input_failed"};
// The exit event of a run that outlived its time limit, unless a cancel gave another reason.
using base::errors::kTimeout;

}  // namespace quillmere::ssh_install::errors

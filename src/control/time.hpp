#pragma once
// Time texts and the failure record shared by the control server, the policy store and the
// recorder.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"

namespace quillmere::control {

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (fraction dropped; a clock before 1970 reads
// as 1970-01-01T00:00:00Z). Any thread; never fails.
std::string timestamp();

// The same text for `seconds` since 1970-01-01T00:00:00Z (negative counts as 0).
std::string timestamp_at(std::int64_t seconds);

// {"code", "failedAt", "recordingId"} of a failed recording. `code` is kept when it is
// "timeout", "ui_not_ready" or "invalid_params"; anything else becomes "internal_error".
// `recording_id` is copied as it is (null when there is none). Any thread.
base::Json recording_failure(const base::Json& recording_id, std::string_view code);

}  // namespace quillmere::control

#pragma once
// Error codes of src/apple_record.

#include "platform/base/error.hpp"
#include "platform/base/errors.hpp"

namespace quillmere::apple_record::errors {

using base::errors::kInternalError;
using base::errors::kInvalidParams;
using base::errors::kTimeout;
inline constexpr base::ErrorCode kAlreadyRecording{"already_recording"};
inline constexpr base::ErrorCode kNotRecording{"not_recording"};

}  // namespace quillmere::apple_record::errors

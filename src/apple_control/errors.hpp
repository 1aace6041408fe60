#pragma once
// Error codes of src/apple_control.

#include "platform/base/error.hpp"
#include "platform/base/errors.hpp"

namespace quillmere::apple_control::errors {

using base::errors::kInternalError;
using base::errors::kInvalidParams;
using base::errors::kTimeout;
inline constexpr base::ErrorCode kUiNotReady{"ui_not_ready"};

}  // namespace quillmere::apple_control::errors

#pragma once
// Error codes of src/control.

#include "platform/base/error.hpp"
#include "platform/base/errors.hpp"

namespace quillmere::control::errors {

using base::errors::kInternalError;
using base::errors::kInvalidParams;
using base::errors::kTimeout;
inline constexpr base::ErrorCode kBusy{"busy"};
inline constexpr base::ErrorCode kControlDisabled{"control_disabled"};
inline constexpr base::ErrorCode kFrameTooLarge{"frame_too_large"};
inline constexpr base::ErrorCode kInvalidPolicy{"invalid_policy"};
inline constexpr base::ErrorCode kJsListenerUnavailable{"js_listener_unavailable"};
inline constexpr base::ErrorCode kUnauthorized{"unauthorized"};

}  // namespace quillmere::control::errors

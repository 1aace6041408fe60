#pragma once
// Error codes of platform/base.

#include "platform/base/error.hpp"

namespace base::errors {

inline constexpr base::ErrorCode kCancelled{"cancelled"};
inline constexpr base::ErrorCode kChannelNotOpen{"channel_not_open"};
inline constexpr base::ErrorCode kDuplicateKey{"duplicate_key"};
inline constexpr base::ErrorCode kInternalError{"internal_error"};
inline constexpr base::ErrorCode kInvalidBase64{"invalid_base64"};
inline constexpr base::ErrorCode kInvalidHex{"invalid_hex"};
inline constexpr base::ErrorCode kInvalidJson{"invalid_json"};
inline constexpr base::ErrorCode kInvalidParams{"invalid_params"};
inline constexpr base::ErrorCode kInvalidRequest{"invalid_request"};
inline constexpr base::ErrorCode kInvalidScope{"invalid_scope"};
inline constexpr base::ErrorCode kInvalidUuid{"invalid_uuid"};
inline constexpr base::ErrorCode kIoError{"io_error"};
inline constexpr base::ErrorCode kJsonTooDeep{"json_too_deep"};
inline constexpr base::ErrorCode kJsonTooLarge{"json_too_large"};
inline constexpr base::ErrorCode kRngUnavailable{"rng_unavailable"};
inline constexpr base::ErrorCode kTimeout{"timeout"};
inline constexpr base::ErrorCode kUnavailable{"unavailable"};

}  // namespace base::errors

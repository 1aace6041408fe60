#pragma once
// Error codes of platform/framework/js.

#include "platform/base/error.hpp"

namespace framework::js::errors {

inline constexpr base::ErrorCode kBadImport{"bad_import"};
inline constexpr base::ErrorCode kUnknownModule{"unknown_module"};
inline constexpr base::ErrorCode kUnreadable{"unreadable"};

}  // namespace framework::js::errors

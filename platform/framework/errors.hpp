#pragma once
// Error codes of platform/framework.

#include "platform/base/error.hpp"

namespace framework::errors {

inline constexpr base::ErrorCode kDuplicateClass{"duplicate_class"};
inline constexpr base::ErrorCode kDuplicateFake{"duplicate_fake"};
inline constexpr base::ErrorCode kUsage{"usage"};

}  // namespace framework::errors

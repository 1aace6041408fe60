#pragma once
// Error codes of platform/framework/testing.

#include "platform/base/error.hpp"

namespace framework::testing::errors {

inline constexpr base::ErrorCode kFakeNotFound{"fake_not_found"};

}  // namespace framework::testing::errors

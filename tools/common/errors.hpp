#pragma once
// Error codes of tools/common.

#include "platform/base/error.hpp"

namespace quillmere::tools::errors {

inline constexpr base::ErrorCode kNotInBundle{"not_in_bundle"};

}  // namespace quillmere::tools::errors

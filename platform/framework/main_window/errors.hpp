#pragma once
// Error codes of platform/framework/main_window.

#include "platform/base/error.hpp"

namespace framework::main_window::errors {

inline constexpr base::ErrorCode kInvalidManifest{"invalid_manifest"};
inline constexpr base::ErrorCode kInvalidSpec{"invalid_spec"};

}  // namespace framework::main_window::errors

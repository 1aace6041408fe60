#pragma once
// Error codes of src/remote_desktop/host/permissions.

#include "platform/base/error.hpp"
#include "src/remote_desktop/host/errors.hpp"

namespace quillmere::remote_desktop::host::permissions::errors {

using quillmere::remote_desktop::host::errors::kAuthCancelled;
using quillmere::remote_desktop::host::errors::kAuthUnavailable;
inline constexpr base::ErrorCode kAuthFailed{"auth_failed"};
inline constexpr base::ErrorCode kAuthTimeout{"auth_timeout"};
inline constexpr base::ErrorCode kInvalidPermission{"invalid_permission"};
inline constexpr base::ErrorCode kSettingsUnavailable{"settings_unavailable"};

}  // namespace quillmere::remote_desktop::host::permissions::errors

#pragma once
// Error codes of src/remote_desktop/host/session.

#include "platform/base/error.hpp"
#include "src/remote_desktop/errors.hpp"
#include "src/remote_desktop/host/errors.hpp"

namespace quillmere::remote_desktop::host::session::errors {

using quillmere::remote_desktop::errors::kChannelClosed;
using quillmere::remote_desktop::host::errors::kDisplayNotFound;
using quillmere::remote_desktop::host::errors::kScreenRecordingDenied;
inline constexpr base::ErrorCode kAccessibilityDenied{"accessibility_denied"};
inline constexpr base::ErrorCode kError{"error"};
inline constexpr base::ErrorCode kInvalidSessionState{"invalid_session_state"};
inline constexpr base::ErrorCode kPeerLost{"peer_lost"};

}  // namespace quillmere::remote_desktop::host::session::errors

#pragma once
// Error codes of src/remote_desktop.

#include "platform/base/error.hpp"
#include "platform/base/errors.hpp"

namespace quillmere::remote_desktop::errors {

using base::errors::kChannelNotOpen;
inline constexpr base::ErrorCode kChannelClosed{"channel_closed"};
inline constexpr base::ErrorCode kControlBackpressure{"control_backpressure"};
inline constexpr base::ErrorCode kFrameEncodeFailed{"frame_encode_failed"};
inline constexpr base::ErrorCode kFrameTooLarge{"frame_too_large"};
inline constexpr base::ErrorCode kInvalidDisplay{"invalid_display"};
inline constexpr base::ErrorCode kInvalidInput{"invalid_input"};
inline constexpr base::ErrorCode kInvalidMessage{"invalid_message"};
inline constexpr base::ErrorCode kInvalidPointer{"invalid_pointer"};
inline constexpr base::ErrorCode kInvalidRemoteDesktopScope{"invalid_remote_desktop_scope"};
inline constexpr base::ErrorCode kInvalidRemoteRole{"invalid_remote_role"};
inline constexpr base::ErrorCode kNotAuthenticated{"not_authenticated"};
inline constexpr base::ErrorCode kPointerChannelNotOpen{"pointer_channel_not_open"};
inline constexpr base::ErrorCode kRemoteSessionNotImplemented{"remote_session_not_implemented"};
inline constexpr base::ErrorCode kRemoteSessionNotReady{"remote_session_not_ready"};
inline constexpr base::ErrorCode kSessionClosed{"session_closed"};
inline constexpr base::ErrorCode kVideoBackpressure{"video_backpressure"};
inline constexpr base::ErrorCode kVideoNotReady{"video_not_ready"};

}  // namespace quillmere::remote_desktop::errors

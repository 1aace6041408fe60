#pragma once
// Error codes of src/remote_desktop/host.

#include "platform/base/error.hpp"
#include "src/remote_desktop/errors.hpp"

namespace quillmere::remote_desktop::host::errors {

using quillmere::remote_desktop::errors::kRemoteSessionNotReady;
inline constexpr base::ErrorCode kAuthCancelled{"auth_cancelled"};
inline constexpr base::ErrorCode kAuthUnavailable{"auth_unavailable"};
inline constexpr base::ErrorCode kCaptureCancelled{"capture_cancelled"};
inline constexpr base::ErrorCode kCaptureFailed{"capture_failed"};
inline constexpr base::ErrorCode kCaptureTimeout{"capture_timeout"};
inline constexpr base::ErrorCode kDisplayNotFound{"display_not_found"};
inline constexpr base::ErrorCode kHostBusy{"host_busy"};
inline constexpr base::ErrorCode kInvalidPair{"invalid_pair"};
inline constexpr base::ErrorCode kNoSession{"no_session"};
inline constexpr base::ErrorCode kScreenCaptureUnavailable{"screen_capture_unavailable"};
inline constexpr base::ErrorCode kScreenRecordingDenied{"screen_recording_denied"};
inline constexpr base::ErrorCode kStreamOutputFailed{"stream_output_failed"};
inline constexpr base::ErrorCode kStreamUnavailable{"stream_unavailable"};

}  // namespace quillmere::remote_desktop::host::errors

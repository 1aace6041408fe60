#pragma once
// Error codes of src/fake.

#include "platform/base/error.hpp"
#include "platform/base/errors.hpp"

namespace quillmere::fake::errors {

using base::errors::kCancelled;
using base::errors::kInvalidParams;
inline constexpr base::ErrorCode kAlreadyRecording{"already_recording"};
inline constexpr base::ErrorCode kAlreadyRunning{"already_running"};
inline constexpr base::ErrorCode kBusy{"busy"};
inline constexpr base::ErrorCode kComponentInvalid{"component_invalid"};
inline constexpr base::ErrorCode kControlDisabled{"control_disabled"};
inline constexpr base::ErrorCode kForegroundOnly{"foreground_only"};
inline constexpr base::ErrorCode kInvalidBiometry{"invalid biometry"};
inline constexpr base::ErrorCode kInvalidClock{"invalid clock"};
inline constexpr base::ErrorCode kInvalidFlag{"invalid flag"};
inline constexpr base::ErrorCode kKeyMissing{"key_missing"};
inline constexpr base::ErrorCode kNoDelayedCompletion{"no delayed completion"};
inline constexpr base::ErrorCode kNoDownload{"no download"};
inline constexpr base::ErrorCode kNoId{"no id"};
inline constexpr base::ErrorCode kNotDownloading{"not_downloading"};
inline constexpr base::ErrorCode kNotRecording{"not_recording"};
inline constexpr base::ErrorCode kNotRunning{"not_running"};
inline constexpr base::ErrorCode kNotWaiting{"not_waiting"};
inline constexpr base::ErrorCode kPosition{"position"};
inline constexpr base::ErrorCode kStatus{"status"};
inline constexpr base::ErrorCode kUdsUnavailable{"uds_unavailable"};
inline constexpr base::ErrorCode kUnknownFakeAction{"unknown fake action"};
inline constexpr base::ErrorCode kUnknownMediaAction{"unknown media action"};
inline constexpr base::ErrorCode kUnknownMediaEvent{"unknown media event"};
inline constexpr base::ErrorCode kUnknownMethod{"unknown_method"};
inline constexpr base::ErrorCode kUnknownPushAction{"unknown push action"};
inline constexpr base::ErrorCode kViewerUnavailable{"viewer_unavailable"};

}  // namespace quillmere::fake::errors

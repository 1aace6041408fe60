#pragma once
// Error codes of the fakes; a code the real class also returns is that class's constant.

#include "platform/base/error.hpp"
#include "platform/base/errors.hpp"
#include "src/apple_record/errors.hpp"
#include "src/control/errors.hpp"
#include "src/local_privacy/errors.hpp"
#include "src/local_privacy/runtime/errors.hpp"
#include "src/offline/errors.hpp"
#include "src/ssh_install/errors.hpp"

namespace quillmere::fake::errors {

using base::errors::kCancelled;
using base::errors::kInvalidParams;
using quillmere::apple_record::errors::kAlreadyRecording;
using quillmere::apple_record::errors::kNotRecording;
using quillmere::control::errors::kBusy;
using quillmere::control::errors::kControlDisabled;
using quillmere::local_privacy::errors::kNotRunning;
using quillmere::local_privacy::errors::kUdsUnavailable;
using quillmere::local_privacy::runtime::errors::kComponentInvalid;
using quillmere::offline::errors::kViewerUnavailable;
using quillmere::ssh_install::errors::kAlreadyRunning;
using quillmere::ssh_install::errors::kNotWaiting;
inline constexpr base::ErrorCode kForegroundOnly{"foreground_only"};
inline constexpr base::ErrorCode kInvalidBiometry{"invalid biometry"};
inline constexpr base::ErrorCode kInvalidClock{"invalid clock"};
inline constexpr base::ErrorCode kInvalidFlag{"invalid flag"};
inline constexpr base::ErrorCode kKeyMissing{"key_missing"};
inline constexpr base::ErrorCode kNoDelayedCompletion{"no delayed completion"};
inline constexpr base::ErrorCode kNoDownload{"no download"};
inline constexpr base::ErrorCode kNoId{"no id"};
inline constexpr base::ErrorCode kNotDownloading{"not_downloading"};
inline constexpr base::ErrorCode kPosition{"position"};
inline constexpr base::ErrorCode kStatus{"status"};
inline constexpr base::ErrorCode kUnknownFakeAction{"unknown fake action"};
inline constexpr base::ErrorCode kUnknownMediaAction{"unknown media action"};
inline constexpr base::ErrorCode kUnknownMediaEvent{"unknown media event"};
inline constexpr base::ErrorCode kUnknownMethod{"unknown_method"};
inline constexpr base::ErrorCode kUnknownPushAction{"unknown push action"};

}  // namespace quillmere::fake::errors

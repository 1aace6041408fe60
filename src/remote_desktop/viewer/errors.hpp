#pragma once
// Error codes of src/remote_desktop/viewer.

#include "platform/base/error.hpp"
#include "platform/base/errors.hpp"
#include "src/remote_desktop/errors.hpp"

namespace quillmere::remote_desktop::viewer::errors {

using base::errors::kInvalidRequest;
using base::errors::kInvalidScope;
using base::errors::kUnavailable;
using quillmere::remote_desktop::errors::kChannelClosed;
using quillmere::remote_desktop::errors::kNotAuthenticated;
using quillmere::remote_desktop::errors::kRemoteSessionNotReady;
inline constexpr base::ErrorCode kDuplicateSession{"duplicate_session"};
inline constexpr base::ErrorCode kEmptyNal{"empty_nal"};
inline constexpr base::ErrorCode kInvalidAnnexB{"invalid_annex_b"};
inline constexpr base::ErrorCode kInvalidNal{"invalid_nal"};
inline constexpr base::ErrorCode kInvalidViewerBinding{"invalid_viewer_binding"};
inline constexpr base::ErrorCode kMissingStartCode{"missing_start_code"};
inline constexpr base::ErrorCode kNalTooLarge{"nal_too_large"};
inline constexpr base::ErrorCode kWindowClosed{"window_closed"};

}  // namespace quillmere::remote_desktop::viewer::errors

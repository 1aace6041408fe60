#pragma once
// Error codes of src/remote_desktop/viewer/fake_viewer.

#include "platform/base/error.hpp"
#include "src/remote_desktop/viewer/errors.hpp"

namespace quillmere::remote_desktop::viewer::fake_viewer::errors {

using quillmere::remote_desktop::viewer::errors::kInvalidViewerBinding;
using quillmere::remote_desktop::viewer::errors::kWindowClosed;
inline constexpr base::ErrorCode kUnknownFakeAction{"unknown fake action"};
inline constexpr base::ErrorCode kViewerOnly{"viewer_only"};

}  // namespace quillmere::remote_desktop::viewer::fake_viewer::errors

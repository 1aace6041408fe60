#pragma once
// Error codes of src/remote_desktop/host/input.

#include "platform/base/error.hpp"

namespace quillmere::remote_desktop::host::input::errors {

inline constexpr base::ErrorCode kEventUnavailable{"event_unavailable"};
inline constexpr base::ErrorCode kInvalidKey{"invalid_key"};
inline constexpr base::ErrorCode kInvalidPoint{"invalid_point"};
inline constexpr base::ErrorCode kInvalidScroll{"invalid_scroll"};
inline constexpr base::ErrorCode kTextTooLong{"text_too_long"};

}  // namespace quillmere::remote_desktop::host::input::errors

#pragma once
// Error codes of src/remote_desktop/host/banner.

#include "platform/base/error.hpp"

namespace quillmere::remote_desktop::host::banner::errors {

inline constexpr base::ErrorCode kBannerUnavailable{"banner_unavailable"};

}  // namespace quillmere::remote_desktop::host::banner::errors

#pragma once
// Error codes of src/remote_desktop/host/safety.

#include "platform/base/error.hpp"

namespace quillmere::remote_desktop::host::safety::errors {

inline constexpr base::ErrorCode kLocalMonitorUnavailable{"local_monitor_unavailable"};

}  // namespace quillmere::remote_desktop::host::safety::errors

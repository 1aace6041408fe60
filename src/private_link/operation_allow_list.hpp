#pragma once
// Which operation names a private link may carry at all, decided from the name and the
// session's project alone.

#include <optional>
#include <string_view>

#include "platform/base/error.hpp"

namespace quillmere::private_link {

// The project whose sessions carry remote-desktop operations.
inline constexpr std::string_view kRemoteDesktopProject = "@remote-desktop";

// Success when `operation` may travel in a session of `project` (none: the caller names no
// project). Checked in this order, the first that decides wins:
//   "invalid_operation"      not 1 to 64 bytes of UTF-8, white space at either end, or a
//                            control character (U+0000..U+001F, U+007F..U+009F)
//   "operation_forbidden"    begins with fs. shell. exec. proxy. net. system. process. ssh.,
//                            ASCII letters compared without case, in every project
//   "operation_not_allowed"  not one of the listed names (compared exactly): the chat. and
//                            session. operations in every project, the remote. operations only
//                            in the project "@remote-desktop"
// Pure; any thread.
[[nodiscard]] base::Status validate_operation_for_project(std::string_view operation,
                                                          std::optional<std::string_view> project);

}  // namespace quillmere::private_link

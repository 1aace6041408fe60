#pragma once
// Bindings prepared in advance for a viewer: the viewer's bind takes one of these for its
// session id instead of looking the session up in the private-link registry. Any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/error.hpp"
#include "src/private_link/webrtc/session_handle.hpp"
#include "src/remote_desktop/types.hpp"

namespace quillmere::remote_desktop::viewer {

// How a pending binding reaches its session: a private-link handle still to be attached, or a
// session used unchanged (the loopback of headless runs).
using Source = std::variant<private_link::SessionHandle, std::shared_ptr<RemoteSession>>;

struct PendingBinding {
  std::string device_id;
  Source source;
};

class ViewerSessionRegistry {
 public:
  // Stores the binding; "duplicate_session" when one is already pending for the id (the first
  // one is kept and the given one released).
  [[nodiscard]] static base::Status insert(std::string session_id, std::string device_id,
                                           Source source);

  // Takes the binding of `session_id` out. "invalid_viewer_binding" when the pending binding
  // names another device; it then stays. No binding gives nullopt.
  [[nodiscard]] static base::Result<std::optional<Source>> take(std::string_view session_id,
                                                                std::string_view device_id);

  static bool contains(std::string_view session_id);
};

}  // namespace quillmere::remote_desktop::viewer

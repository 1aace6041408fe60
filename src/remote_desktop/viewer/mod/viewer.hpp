#pragma once
// RemoteDesktopViewerNative: binds a viewer handler to an authenticated remote-desktop session,
// opens its window on the main thread, asks the host to start, and reports viewer events.

#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.hpp"
#include "platform/framework/function_table.hpp"
#include "src/private_link/webrtc/session_handle.hpp"
#include "src/remote_desktop/viewer/handler/viewer_handler.hpp"

namespace quillmere::remote_desktop::viewer {

// Attaches `handler` as the viewer of a private-link session and yields the session to send
// through. Unset (the default), the session glue's attach_session_handle does it; tests put a
// scripted session here.
using SessionAttacher = std::function<base::Result<std::shared_ptr<RemoteSession>>(
    const private_link::SessionHandle& handle, std::shared_ptr<RemoteSessionHandler> handler)>;
void set_session_attacher(SessionAttacher attacher);

class ViewerSessionRegistryBind {
 public:
  // A new handler bound to the session: the pending binding of the id if there is one (its
  // device id must match, "invalid_viewer_binding"), else the registry's session, which must be
  // of project "@remote-desktop" ("invalid_scope") and authenticated ("not_authenticated").
  // "channel_closed" when the session ended while attaching. Any thread.
  [[nodiscard]] static base::Result<std::shared_ptr<ViewerHandler>> bind(
      const std::string& session_id, const std::string& device_id, bool view_only);
};

framework::ClassEntry viewer_class();

}  // namespace quillmere::remote_desktop::viewer

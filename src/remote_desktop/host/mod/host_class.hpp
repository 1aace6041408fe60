#pragma once
// RemoteDesktopHostNative: the JavaScript side of the device being seen and controlled. It
// reads permissions and displays, asks the owner to confirm a peer, attaches the host
// controller to an authenticated private-link session and ends it. At most one host session
// lives in the process; ACTIVE holds its controller (and, once ended, keeps it until the next
// attach or a disconnect).
//
// Lock order: ACTIVE before the session registry's lock and before a controller's state lock.

#include <memory>
#include <mutex>

#include "platform/framework/function_table.hpp"
#include "src/remote_desktop/host/session/controller.hpp"

namespace quillmere::remote_desktop::host {

struct Active {
  std::mutex mutex;
  std::shared_ptr<session::RemoteHostController> controller;  // guarded by mutex
};

// Process-wide; never destroyed, since controller threads may outlive static teardown.
inline Active& ACTIVE = *new Active();

framework::ClassEntry remote_desktop_host_class();

}  // namespace quillmere::remote_desktop::host

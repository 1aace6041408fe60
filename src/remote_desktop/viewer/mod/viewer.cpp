#include "src/remote_desktop/viewer/mod/viewer.hpp"

#include "src/events.hpp"
#include "src/fake/switch.hpp"
#include "src/main_queue.hpp"
#include "src/on_event.hpp"
#include "src/private_link/crypto.hpp"
#include "src/private_link/webrtc/session_registry.hpp"
#include "src/remote_desktop/remote_session.hpp"
#include "src/remote_desktop/viewer/contract/pending.hpp"
#include "src/remote_desktop/viewer/errors.hpp"
#include "src/remote_desktop/viewer/fake_viewer/loopback.hpp"
#include "src/remote_desktop/viewer/window_macos/window.hpp"

namespace quillmere::remote_desktop::viewer {
namespace {

using framework::AsyncBody;
using framework::SystemServices;
using framework::Value;

constexpr const char* kClass = "RemoteDesktopViewerNative";

struct Hooks {
  std::mutex mutex;
  SessionAttacher attacher;  // guarded by mutex
};

Hooks& hooks() {
  static Hooks& value = *new Hooks();
  return value;
}

SessionAttacher attacher() {
  std::lock_guard lock(hooks().mutex);
  return hooks().attacher;
}

struct Open {
  std::string session_id, device_id, device_name;
  bool view_only = false;
};

base::Result<Open> read_open(const base::Json& opts) {
  auto invalid = [] {
    return base::fail(errors::kInvalidRequest,
                      "expected {sessionId, deviceId, "
                      "deviceName, viewOnly}");
  };
  const base::Json *id, *device, *name, *view_only;
  if (opts.is_array() && opts.size() == 4) {
    id = &opts[0], device = &opts[1], name = &opts[2], view_only = &opts[3];
  } else if (opts.is_object() && opts.size() == 4 && opts.contains("sessionId") &&
             opts.contains("deviceId") && opts.contains("deviceName") &&
             opts.contains("viewOnly")) {
    id = &opts["sessionId"], device = &opts["deviceId"], name = &opts["deviceName"],
    view_only = &opts["viewOnly"];
  } else {
    return invalid();
  }
  if (!id->is_string() || !device->is_string() || !name->is_string() || !view_only->is_boolean()) {
    return invalid();
  }
  return Open{id->get<std::string>(), device->get<std::string>(), name->get<std::string>(),
              view_only->get<bool>()};
}

base::Result<std::shared_ptr<RemoteSession>> attach_registry_session(
    const std::string& session_id, const std::optional<private_link::SessionHandle>& pending,
    const std::shared_ptr<ViewerHandler>& handler) {
  auto handle = pending ? base::Result<private_link::SessionHandle>(*pending)
                        : private_link::SESSIONS.get(session_id);
  if (!handle) {
    return base::fail(handle.error());
  }
  if (handle->project() != private_link::kRemoteDesktopProject) {
    return base::fail(errors::kInvalidScope, "not a remote-desktop session");
  }
  if (!handle->authenticated().load(std::memory_order_acquire)) {
    return base::fail(errors::kNotAuthenticated, "the session is not authenticated");
  }
  if (auto attach = attacher()) {
    return attach(*handle, handler);
  }
  return attach_session_handle(*handle, RemoteRole::Viewer, handler);
}

// Makes `handler` the active viewer; the replaced one is returned for the caller to end.
base::Result<std::shared_ptr<ViewerHandler>> activate(const std::shared_ptr<ViewerHandler>& h) {
  std::lock_guard state(h->state_mutex());
  if (h->closed_locked()) {
    return base::fail(errors::kChannelClosed, "the session ended while opening");
  }
  std::lock_guard lock(ACTIVE().mutex);
  return std::exchange(ACTIVE().handler, h);
}

base::Status start_streaming(const std::string& session_id, bool view_only) {
  auto still = active(session_id);
  if (!still) {
    return base::fail(still.error());
  }
  auto handler = *still;
  auto session = handler->session();
  if (!session) {
    return base::fail(session.error());
  }
  if (auto sent = (*session)->send_control(Start{view_only}); !sent) {
    return sent;
  }
  session = handler->session();
  if (!session) {
    return base::fail(session.error());
  }
  if (auto sent = (*session)->send_control(ListDisplays{}); !sent) {
    return sent;
  }
  if (auto again = active(session_id); !again) {
    return base::fail(again.error());
  }
  return {};
}

asio::awaitable<base::Status> show_window(std::shared_ptr<ViewerHandler> handler,
                                          std::string device_name) {
  auto open = window_ops().open;
  if (!open) {
    co_return base::fail(errors::kUnavailable, "no window system");
  }
  auto work = [open, handler, device_name]() -> base::Result<bool> {
    auto opened = open(handler, device_name);
    if (!opened) {
      return base::fail(opened.error());
    }
    return true;
  };
  auto shown = co_await main_queue<bool>(std::move(work));
  if (!shown) {
    co_return base::fail(shown.error());
  }
  co_return base::Status();
}

// What differs between a real window and the headless loopback. The bodies below go through
// `backend()` and never test the switch.
struct Backend {
  // Before the bind: the fake binds its loopback session for the id.
  base::Status (*prepare)(const Open& open);
  asio::awaitable<base::Status> (*show)(std::shared_ptr<ViewerHandler> handler,
                                        std::string device_name);
  void (*focus)(ViewerHandler& handler, const std::string& session_id);
};

namespace real {

base::Status prepare(const Open&) {
  return {};
}

void focus(ViewerHandler&, const std::string& session_id) {
  if (auto focus = window_ops().focus) {
    focus(session_id);
  }
}

constexpr Backend kBackend{.prepare = prepare, .show = show_window, .focus = focus};

}  // namespace real

// No window: the loopback session records what the viewer sends and focus is granted at once.
namespace headless {

base::Status prepare(const Open& open) {
  return fake_viewer::register_session(open.session_id, open.device_id);
}

asio::awaitable<base::Status> show(std::shared_ptr<ViewerHandler>, std::string) {
  co_return base::Status();
}

void focus(ViewerHandler& handler, const std::string&) {
  handler.focus_changed(true);
}

constexpr Backend kBackend{.prepare = prepare, .show = show, .focus = focus};

}  // namespace headless

// Read on every call: a fake can be installed while the process runs.
const Backend& backend() {
  return fake::pick(real::kBackend, headless::kBackend);
}

AsyncBody open_window(SystemServices, base::Json opts) {
  auto open = read_open(opts);
  if (!open) {
    co_return base::fail(open.error());
  }
  if (auto prepared = backend().prepare(*open); !prepared) {
    co_return base::fail(prepared.error());
  }
  auto bound = ViewerSessionRegistryBind::bind(open->session_id, open->device_id, open->view_only);
  if (!bound) {
    co_return base::fail(bound.error());
  }
  auto handler = *bound;
  auto previous = activate(handler);
  if (!previous) {
    co_return base::fail(previous.error());
  }
  if (*previous) {
    (*previous)->finish("user_disconnect", true);
  }
  auto showing = backend().show(handler, open->device_name);
  base::Status started = co_await std::move(showing);
  if (started) {
    started = start_streaming(open->session_id, open->view_only);
  }
  if (!started) {
    handler->finish(started.error().code, false);
    co_return base::fail(started.error());
  }
  co_return Value();
}

AsyncBody close_window(SystemServices, std::string session_id, std::string reason) {
  if (auto handler = active(session_id)) {
    (*handler)->finish(std::move(reason), true);
  }
  co_return Value();
}

AsyncBody set_view_only(SystemServices, std::string session_id, bool view_only) {
  auto handler = active(session_id);
  if (!handler) {
    co_return base::fail(handler.error());
  }
  if (auto set = (*handler)->set_view_only(view_only); !set) {
    co_return base::fail(set.error());
  }
  co_return Value();
}

AsyncBody focus_window(SystemServices, std::string session_id) {
  auto handler = active(session_id);
  if (!handler) {
    co_return base::fail(handler.error());
  }
  backend().focus(**handler, session_id);
  co_return Value();
}

AsyncBody fingerprint(SystemServices, std::string public_key) {
  auto text = private_link::short_key_fingerprint(public_key);
  if (!text) {
    co_return base::fail(text.error());
  }
  co_return Value(*text);
}

}  // namespace

void set_session_attacher(SessionAttacher attach) {
  std::lock_guard lock(hooks().mutex);
  hooks().attacher = std::move(attach);
}

base::Result<std::shared_ptr<ViewerHandler>> ViewerSessionRegistryBind::bind(
    const std::string& session_id, const std::string& device_id, bool view_only) {
  auto taken = ViewerSessionRegistry::take(session_id, device_id);
  if (!taken) {
    return base::fail(taken.error());
  }
  auto handler = std::make_shared<ViewerHandler>(session_id, view_only);
  std::shared_ptr<RemoteSession> session;
  std::optional<private_link::SessionHandle> pending;
  if (*taken) {
    if (auto* ready = std::get_if<std::shared_ptr<RemoteSession>>(&**taken)) {
      session = *ready;
    } else {
      pending = std::get<private_link::SessionHandle>(**taken);
    }
  }
  if (session == nullptr) {
    auto attached = attach_registry_session(session_id, pending, handler);
    if (!attached) {
      return base::fail(attached.error());
    }
    session = *attached;
  }
  if (!handler->attach(session)) {
    session->close("channel_closed");
    return base::fail(errors::kChannelClosed, "the session ended while attaching");
  }
  return handler;
}

framework::ClassEntry viewer_class() {
  window_macos::install();
  using framework::async_function;
  using framework::Yields;
  return {kClass,
          {async_function<base::Json>(kClass, "openWindow", {"opts"}, open_window, Yields::nothing),
           async_function<std::string, std::string>(kClass, "closeWindow", {"sessionId", "reason"},
                                                    close_window, Yields::nothing),
           async_function<std::string, bool>(kClass, "setViewOnly", {"sessionId", "viewOnly"},
                                             set_view_only, Yields::nothing),
           async_function<std::string>(kClass, "focusWindow", {"sessionId"}, focus_window,
                                       Yields::nothing),
           async_function<std::string>(kClass, "fingerprint", {"publicKey"}, fingerprint),
           on_event_function(kClass, EVENTS)}};
}

}  // namespace quillmere::remote_desktop::viewer

#include "src/remote_desktop/host/mod/host_class.hpp"

#include "platform/runtime/oneshot.hpp"
#include "src/events.hpp"
#include "src/fake/remote_desktop_host.hpp"
#include "src/fake/switch.hpp"
#include "src/main_queue.hpp"
#include "src/on_event.hpp"
#include "src/private_link/webrtc/session_registry.hpp"
#include "src/remote_desktop/host/errors.hpp"
#include "src/remote_desktop/host/mod/pair_check.hpp"
#include "src/remote_desktop/host/permissions/permissions.hpp"
#include "src/remote_desktop/messages_json.hpp"
#include "src/remote_desktop/remote_session.hpp"

namespace quillmere::remote_desktop::host {
namespace {

using framework::AsyncBody;
using framework::SystemServices;
using framework::Value;
using framework::Yields;

constexpr const char* kClass = "RemoteDesktopHostNative";

// What differs between the real host and the headless fake. The bodies below go through
// `backend()` and never test the switch.
struct Backend {
  AsyncBody (*status)();
  AsyncBody (*permission)(std::string which, bool settings);
  AsyncBody (*authenticate)(std::string peer, std::string code);
  AsyncBody (*attach)(std::string transport_id, std::uint32_t display_id);
};

namespace real {

AsyncBody status() {
  auto work = []() -> base::Result<base::Json> {
    base::Json out = base::Json::object();
    out["permissions"] = permissions::status();
    base::Json displays = base::Json::array();
    for (const auto& info : permissions::list_displays()) {
      displays.push_back(to_json(info));
    }
    out["displays"] = std::move(displays);
    return out;
  };
  auto answer = co_await main_queue<base::Json>(std::move(work));
  if (!answer) {
    co_return tl::unexpected(answer.error());
  }
  co_return Value::from_json(*answer);
}

AsyncBody permission(std::string which, bool settings) {
  auto work = [which = std::move(which), settings]() -> base::Result<bool> {
    if (auto asked = permissions::request(which, settings); !asked) {
      return tl::unexpected(asked.error());
    }
    return true;
  };
  auto asked = co_await main_queue<bool>(std::move(work));
  if (!asked) {
    co_return tl::unexpected(asked.error());
  }
  co_return Value();
}

AsyncBody authenticate(std::string peer, std::string code) {
  if (!is_peer_uuid(peer) || !is_pairing_code(code)) {
    co_return base::fail(errors::kInvalidPair);
  }
  auto [tx, rx] = runtime::oneshot<base::Status>();
  auto reply = std::make_shared<runtime::OneshotSender<base::Status>>(std::move(tx));
  // The prompt gets the texts exactly as the caller gave them.
  permissions::auth_queue().async(
      [peer, code, reply] { permissions::authenticate(peer, code, std::move(*reply)); });
  std::optional<base::Status> outcome = co_await std::move(rx).recv();
  if (!outcome) {
    co_return base::fail(errors::kAuthUnavailable, "the owner prompt went away");
  }
  if (!*outcome) {
    co_return tl::unexpected(outcome->error());
  }
  co_return Value();
}

base::Result<std::shared_ptr<RemoteSession>> attach_host(
    std::string_view transport_id, std::shared_ptr<RemoteSessionHandler> handler) {
  return attach_session(transport_id, RemoteRole::Host, std::move(handler));
}

AsyncBody attach(std::string transport_id, std::uint32_t display_id) {
  std::lock_guard lock(ACTIVE.mutex);
  if (ACTIVE.controller && !ACTIVE.controller->closed()) {
    co_return base::fail(errors::kHostBusy);
  }
  session::HostOptions options;
  if (display_id != 0) {
    options.display = display_id;
  }
  auto controller = session::RemoteHostController::attach_session(
      transport_id, std::move(options), session::make_system_host(), attach_host);
  if (!controller) {
    co_return tl::unexpected(controller.error());
  }
  auto handle = private_link::SESSIONS.get(transport_id);
  if (!handle) {
    (*controller)->close_if(std::nullopt, "auth_revoked");
    co_return tl::unexpected(handle.error());
  }
  // The owner has let this peer in: the session now passes the authenticated gates.
  handle->authenticated().store(true, std::memory_order_release);
  ACTIVE.controller = std::move(*controller);
  co_return Value();
}

constexpr Backend kBackend{
    .status = status,
    .permission = permission,
    .authenticate = authenticate,
    .attach = attach,
};

}  // namespace real

// The fake has no screen to share: it reports its scripted state and refuses to pair.
namespace headless {

AsyncBody status() {
  co_return Value::from_json(fake::RemoteDesktopHost::status());
}

AsyncBody permission(std::string, bool) {
  co_return Value();
}

AsyncBody authenticate(std::string, std::string) {
  co_return base::fail(errors::kAuthCancelled);
}

AsyncBody attach(std::string, std::uint32_t) {
  co_return base::fail(errors::kRemoteSessionNotReady);
}

constexpr Backend kBackend{
    .status = status,
    .permission = permission,
    .authenticate = authenticate,
    .attach = attach,
};

}  // namespace headless

// Read on every call: a fake can be installed while the process runs.
const Backend& backend() {
  return fake::pick(real::kBackend, headless::kBackend);
}

AsyncBody status(SystemServices) {
  auto asking = backend().status();
  co_return co_await std::move(asking);
}

AsyncBody permission(SystemServices, std::string which, bool settings) {
  auto asking = backend().permission(std::move(which), settings);
  co_return co_await std::move(asking);
}

AsyncBody authenticate(SystemServices, std::string peer, std::string code) {
  auto asking = backend().authenticate(std::move(peer), std::move(code));
  co_return co_await std::move(asking);
}

AsyncBody attach(SystemServices, std::string transport_id, std::uint32_t display_id) {
  auto attaching = backend().attach(std::move(transport_id), display_id);
  co_return co_await std::move(attaching);
}

std::shared_ptr<session::RemoteHostController> find_active(std::string_view transport_id,
                                                           bool take) {
  std::lock_guard lock(ACTIVE.mutex);
  if (!ACTIVE.controller || ACTIVE.controller->transport_id() != transport_id) {
    return nullptr;
  }
  return take ? std::move(ACTIVE.controller) : ACTIVE.controller;
}

AsyncBody select_display(SystemServices, std::string transport_id, std::uint32_t id) {
  auto controller = find_active(transport_id, false);
  if (!controller) {
    co_return base::fail(errors::kNoSession);
  }
  if (auto reopened = controller->select_display(id); !reopened) {
    co_return tl::unexpected(reopened.error());
  }
  co_return Value();
}

AsyncBody disconnect(SystemServices, std::string transport_id, std::string reason) {
  if (auto controller = find_active(transport_id, true)) {
    controller->close_if(std::nullopt, reason);
  }
  co_return Value();
}

}  // namespace

framework::ClassEntry remote_desktop_host_class() {
  using framework::async_function;
  return {kClass,
          {async_function<>(kClass, "status", {}, status),
           async_function<std::string, bool>(kClass, "permission", {"which", "settings"},
                                             permission, Yields::nothing),
           async_function<std::string, std::string>(kClass, "authenticate", {"peer", "code"},
                                                    authenticate, Yields::nothing),
           async_function<std::string, std::uint32_t>(
               kClass, "attach", {"transportId", "displayId"}, attach, Yields::nothing),
           async_function<std::string, std::uint32_t>(
               kClass, "selectDisplay", {"transportId", "id"}, select_display, Yields::nothing),
           async_function<std::string, std::string>(kClass, "disconnect", {"transportId", "reason"},
                                                    disconnect, Yields::nothing),
           on_event_function(kClass, EVENTS)}};
}

}  // namespace quillmere::remote_desktop::host

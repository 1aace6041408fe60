#include "src/remote_desktop/remote_session.hpp"

#include <cmath>
#include <utility>

#include "src/private_link/webrtc/session_registry.hpp"
#include "src/remote_desktop/errors.hpp"

namespace quillmere::remote_desktop {

namespace {

bool in_unit_range(float v) {
  return v >= 0.0f && v <= 1.0f;
}  // false for NaN

base::Status wrong_role() {
  return base::fail(errors::kInvalidRemoteRole);
}

}  // namespace

NativeRemoteSession::NativeRemoteSession(private_link::SessionHandle handle, RemoteRole role)
    : handle_(std::move(handle)), role_(role) {}

base::Status NativeRemoteSession::check_open() const {
  const auto& state = *handle_.remote();
  if (state.closed.load(std::memory_order_acquire)) {
    return base::fail(errors::kSessionClosed);
  }
  if (!state.authenticated->load(std::memory_order_acquire)) {
    return base::fail(errors::kNotAuthenticated);
  }
  return {};
}

base::Status NativeRemoteSession::send_video(EncodedFrame frame) {
  if (auto open = check_open(); !open) {
    return open;
  }
  if (role_ != RemoteRole::Host) {
    return wrong_role();
  }
  auto& state = *handle_.remote();
  if (!state.video_ready.load(std::memory_order_acquire) ||
      !state.business_open.load(std::memory_order_acquire)) {
    return base::fail(errors::kVideoNotReady);
  }
  auto permit = state.video_permits.try_acquire();
  if (!permit) {
    return base::fail(errors::kVideoBackpressure);
  }
  return handle_.remote_cmd(Video{std::move(*permit), std::move(frame)});
}

base::Status NativeRemoteSession::send_input(InputEvent event) {
  if (auto open = check_open(); !open) {
    return open;
  }
  if (role_ != RemoteRole::Viewer) {
    return wrong_role();
  }
  if (const auto* move = std::get_if<PointerMove>(&event)) {
    if (!in_unit_range(move->x) || !in_unit_range(move->y)) {
      return base::fail(errors::kInvalidPointer);
    }
    auto& state = *handle_.remote();
    if (!state.pointer_open.load(std::memory_order_acquire)) {
      return base::fail(errors::kPointerChannelNotOpen);
    }
    // Only the move that fills an empty slot asks for a flush; later ones ride on it. A flush
    // that runs between the store and the post finds the slot empty and writes nothing.
    if (state.store_pointer(move->x, move->y)) {
      return handle_.remote_cmd(FlushPointer{});
    }
    return {};
  }
  return reliable(wire::Message{wire::Message::Input{std::move(event)}});
}

base::Status NativeRemoteSession::send_control(RemoteControl control) {
  if (auto open = check_open(); !open) {
    return open;
  }
  return reliable(wire::Message{wire::Message::Control{std::move(control)}});
}

void NativeRemoteSession::close(std::string reason) {
  handle_.close_with_reason(std::move(reason));
}

base::Status NativeRemoteSession::request_keyframe() {
  if (auto open = check_open(); !open) {
    return open;
  }
  if (role_ != RemoteRole::Viewer) {
    return wrong_role();
  }
  return handle_.remote_cmd(RequestKeyframe{});
}

base::Status NativeRemoteSession::send_displays(std::vector<DisplayInfo> displays) {
  if (auto open = check_open(); !open) {
    return open;
  }
  if (role_ != RemoteRole::Host) {
    return wrong_role();
  }
  return reliable(wire::Message{wire::Message::Displays{std::move(displays)}});
}

base::Status NativeRemoteSession::reliable(wire::Message message) {
  if (auto open = check_open(); !open) {
    return open;
  }
  auto& state = *handle_.remote();
  if (!state.business_open.load(std::memory_order_acquire)) {
    return base::fail(errors::kChannelNotOpen);
  }
  auto permit = state.reliable_permits.try_acquire();
  if (!permit) {
    return base::fail(errors::kControlBackpressure);
  }
  const auto* control = std::get_if<wire::Message::Control>(&message.body);
  const bool display_switch =
      control != nullptr && std::holds_alternative<SelectDisplay>(control->control);
  auto bytes = wire::Message::encode(std::move(message));
  if (!bytes) {
    return tl::unexpected(bytes.error());  // the permit goes back as it leaves scope
  }
  return handle_.remote_cmd(Reliable{display_switch, std::move(*permit),
                                     std::chrono::steady_clock::now() + kReliableDeadline,
                                     std::move(*bytes)});
}

base::Result<std::shared_ptr<RemoteSession>> attach_session(
    std::string_view session_id, RemoteRole role, std::shared_ptr<RemoteSessionHandler> handler) {
  auto handle = private_link::SESSIONS.get(session_id);
  if (!handle) {
    return tl::unexpected(handle.error());
  }
  return attach_session_handle(*handle, role, std::move(handler));
}

base::Result<std::shared_ptr<RemoteSession>> attach_session_handle(
    const private_link::SessionHandle& handle, RemoteRole role,
    std::shared_ptr<RemoteSessionHandler> handler) {
  if (handle.project() != private_link::kRemoteDesktopProject) {
    return base::fail(errors::kInvalidRemoteDesktopScope);
  }
  if (auto posted = handle.remote_cmd(Attach{role, std::move(handler)}); !posted) {
    return tl::unexpected(posted.error());
  }
  return std::make_shared<NativeRemoteSession>(handle, role);
}

}  // namespace quillmere::remote_desktop

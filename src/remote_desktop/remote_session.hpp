#pragma once
// How a remote-desktop host or viewer binds its handler to a private-link session, and the
// RemoteSession it then sends through. Every operation answers at once; nothing here waits.
//
//   auto session = attach_session(id, RemoteRole::Host, handler);  // "session_not_found", ...
//   auto sent = (*session)->send_video(std::move(frame));           // "video_backpressure", ...

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "src/private_link/webrtc/session_handle.hpp"
#include "src/remote_desktop/session_state.hpp"
#include "src/remote_desktop/types.hpp"
#include "src/remote_desktop/wire_message.hpp"

namespace quillmere::remote_desktop {

// How long a queued business-channel write may wait before it is given up.
inline constexpr auto kReliableDeadline = std::chrono::seconds(5);

class NativeRemoteSession final : public RemoteSession {
 public:
  NativeRemoteSession(private_link::SessionHandle handle, RemoteRole role);

  // "session_closed", "not_authenticated", "invalid_remote_role", "video_not_ready",
  // "video_backpressure", or the post's error.
  [[nodiscard]] base::Status send_video(EncodedFrame frame) override;
  // Pointer moves are coalesced into one pending position: "invalid_pointer",
  // "pointer_channel_not_open"; other events travel on the business channel.
  [[nodiscard]] base::Status send_input(InputEvent event) override;
  [[nodiscard]] base::Status send_control(RemoteControl control) override;
  void close(std::string reason) override;
  [[nodiscard]] base::Status request_keyframe() override;
  [[nodiscard]] base::Status send_displays(std::vector<DisplayInfo> displays) override;

  RemoteRole role() const { return role_; }
  const private_link::SessionHandle& handle() const { return handle_; }

 private:
  // "channel_not_open", "control_backpressure", or the encoder's error.
  [[nodiscard]] base::Status reliable(wire::Message message);
  [[nodiscard]] base::Status check_open() const;

  private_link::SessionHandle handle_;
  RemoteRole role_;
};

// Looks the session up in the process-wide registry ("session_not_found") and attaches.
[[nodiscard]] base::Result<std::shared_ptr<RemoteSession>> attach_session(
    std::string_view session_id, RemoteRole role, std::shared_ptr<RemoteSessionHandler> handler);

// "invalid_remote_desktop_scope" unless the session's project is "@remote-desktop"; then the
// errors of posting Attach ("remote_desktop_not_enabled", "session_closed").
[[nodiscard]] base::Result<std::shared_ptr<RemoteSession>> attach_session_handle(
    const private_link::SessionHandle& handle, RemoteRole role,
    std::shared_ptr<RemoteSessionHandler> handler);

}  // namespace quillmere::remote_desktop

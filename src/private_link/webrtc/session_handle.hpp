#pragma once
// One registered private-link session: a cloneable value whose command channel reaches the
// session actor. Commands posted through one channel are served in order; posting never blocks.
//
//   auto handle = SESSIONS.get(id);                 // "session_not_found"
//   auto offer = co_await handle->create_offer();   // "session_closed" once the actor is gone

#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/base/error.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/unbounded.hpp"
#include "src/private_link/webrtc/session_types.hpp"
#include "src/remote_desktop/session_state.hpp"

namespace quillmere::private_link {

inline constexpr std::string_view kRemoteDesktopProject = "@remote-desktop";
inline constexpr std::size_t kMaxFrameBytes = 65536;

struct OfferReply {
  std::string sdp;
  std::string local_fingerprint;
};

struct AnswerReply {
  std::string sdp;
  std::string local_fingerprint;
  std::string remote_fingerprint;
};

namespace cmd {
struct CreateOffer {
  runtime::OneshotSender<base::Result<OfferReply>> reply;
};
struct AcceptOffer {
  std::string sdp;
  runtime::OneshotSender<base::Result<AnswerReply>> reply;
};
struct AcceptAnswer {
  std::string sdp;
  runtime::OneshotSender<base::Result<std::string>> reply;
};
struct SendData {
  std::string text;
  runtime::OneshotSender<base::Status> reply;
};
struct Stats {
  runtime::OneshotSender<SessionStatsSnapshot> reply;
};
struct Remote {
  remote_desktop::RemoteCmd command;
};
struct Close {
  std::string reason;
};
}  // namespace cmd

using SessionCmd = std::variant<cmd::CreateOffer, cmd::AcceptOffer, cmd::AcceptAnswer,
                                cmd::SendData, cmd::Stats, cmd::Remote, cmd::Close>;

class SessionHandle {
 public:
  SessionHandle(std::string session_id, std::string local_fingerprint,
                std::optional<std::string> project, runtime::Sender<SessionCmd> commands,
                std::shared_ptr<remote_desktop::RemoteState> remote);

  const std::string& session_id() const { return session_id_; }
  const std::string& local_fingerprint() const { return local_fingerprint_; }
  const std::optional<std::string>& project() const { return project_; }
  bool is_remote_desktop() const { return project_ == kRemoteDesktopProject; }
  // The session's authenticated flag, shared with its remote state and actor.
  std::atomic<bool>& authenticated() const { return *remote_->authenticated; }
  const std::shared_ptr<remote_desktop::RemoteState>& remote() const { return remote_; }

  // Each suspends until the actor answers; "session_closed" when it is gone.
  asio::awaitable<base::Result<OfferReply>> create_offer() const;
  asio::awaitable<base::Result<AnswerReply>> accept_offer(std::string sdp) const;
  asio::awaitable<base::Result<std::string>> accept_answer(std::string sdp) const;
  // "frame_too_large", "business_frame_before_auth", "native_remote_frame_required",
  // "operation_not_allowed" (remote-desktop frames are never sent on the caller's behalf).
  asio::awaitable<base::Status> send_data(std::string text) const;
  asio::awaitable<base::Result<SessionStatsSnapshot>> stats() const;

  // "remote_desktop_not_enabled" unless the project is exactly "@remote-desktop";
  // "session_closed" when the actor is gone. Never blocks; any thread.
  [[nodiscard]] base::Status remote_cmd(remote_desktop::RemoteCmd command) const;

  // Posts Close; dropped silently when the actor is gone. Any thread.
  void close_with_reason(std::string reason) const;

 private:
  std::string session_id_;
  std::string local_fingerprint_;
  std::optional<std::string> project_;
  runtime::Sender<SessionCmd> commands_;
  std::shared_ptr<remote_desktop::RemoteState> remote_;
};

}  // namespace quillmere::private_link

#include "src/private_link/webrtc/session_handle.hpp"

#include "src/private_link/errors.hpp"
#include "src/remote_desktop/wire.hpp"

namespace quillmere::private_link {
namespace {

// Posts a command carrying a reply channel and waits for the answer.
template <class T, class Make>
asio::awaitable<base::Result<T>> ask(const runtime::Sender<SessionCmd>& commands, Make make) {
  auto [tx, rx] = runtime::oneshot<base::Result<T>>();
  if (!commands.send(make(std::move(tx)))) {
    co_return base::fail(errors::kSessionClosed);
  }
  std::optional<base::Result<T>> reply = co_await rx.recv();
  if (!reply) {
    co_return base::fail(errors::kSessionClosed);
  }
  co_return std::move(*reply);
}

}  // namespace

SessionHandle::SessionHandle(std::string session_id, std::string local_fingerprint,
                             std::optional<std::string> project,
                             runtime::Sender<SessionCmd> commands,
                             std::shared_ptr<remote_desktop::RemoteState> remote)
    : session_id_(std::move(session_id)),
      local_fingerprint_(std::move(local_fingerprint)),
      project_(std::move(project)),
      commands_(std::move(commands)),
      remote_(std::move(remote)) {}

asio::awaitable<base::Result<OfferReply>> SessionHandle::create_offer() const {
  return ask<OfferReply>(commands_,
                         [](auto reply) { return SessionCmd(cmd::CreateOffer{std::move(reply)}); });
}

asio::awaitable<base::Result<AnswerReply>> SessionHandle::accept_offer(std::string sdp) const {
  return ask<AnswerReply>(commands_, [sdp = std::move(sdp)](auto reply) mutable {
    return SessionCmd(cmd::AcceptOffer{std::move(sdp), std::move(reply)});
  });
}

asio::awaitable<base::Result<std::string>> SessionHandle::accept_answer(std::string sdp) const {
  return ask<std::string>(commands_, [sdp = std::move(sdp)](auto reply) mutable {
    return SessionCmd(cmd::AcceptAnswer{std::move(sdp), std::move(reply)});
  });
}

asio::awaitable<base::Status> SessionHandle::send_data(std::string text) const {
  if (text.size() > kMaxFrameBytes) {
    co_return base::fail(errors::kFrameTooLarge);
  }
  if (remote_desktop::wire::is_remote_frame(text)) {
    if (!authenticated().load(std::memory_order_acquire)) {
      co_return base::fail(errors::kBusinessFrameBeforeAuth);
    }
    co_return base::fail(is_remote_desktop() ? errors::kNativeRemoteFrameRequired
                                             : errors::kOperationNotAllowed);
  }
  auto [tx, rx] = runtime::oneshot<base::Status>();
  if (!commands_.send(SessionCmd(cmd::SendData{std::move(text), std::move(tx)}))) {
    co_return base::fail(errors::kSessionClosed);
  }
  std::optional<base::Status> reply = co_await rx.recv();
  if (!reply) {
    co_return base::fail(errors::kSessionClosed);
  }
  co_return std::move(*reply);
}

asio::awaitable<base::Result<SessionStatsSnapshot>> SessionHandle::stats() const {
  auto [tx, rx] = runtime::oneshot<SessionStatsSnapshot>();
  if (!commands_.send(SessionCmd(cmd::Stats{std::move(tx)}))) {
    co_return base::fail(errors::kSessionClosed);
  }
  std::optional<SessionStatsSnapshot> reply = co_await rx.recv();
  if (!reply) {
    co_return base::fail(errors::kSessionClosed);
  }
  co_return std::move(*reply);
}

base::Status SessionHandle::remote_cmd(remote_desktop::RemoteCmd command) const {
  if (!is_remote_desktop()) {
    return base::fail(errors::kRemoteDesktopNotEnabled);
  }
  if (!commands_.send(SessionCmd(cmd::Remote{std::move(command)}))) {
    return base::fail(errors::kSessionClosed);
  }
  return {};
}

void SessionHandle::close_with_reason(std::string reason) const {
  (void)commands_.send(SessionCmd(cmd::Close{std::move(reason)}));
}

}  // namespace quillmere::private_link

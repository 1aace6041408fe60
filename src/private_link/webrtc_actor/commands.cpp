// Commands of the session actor, each handled completely (with every wait it needs) before the
// loop goes on.

#include <asio/detached.hpp>
#include <set>

#include "platform/webrtc/peer/description.hpp"
#include "src/private_link/sdp/candidate.hpp"
#include "src/private_link/sdp/normalize.hpp"
#include "src/private_link/sdp/validate.hpp"
#include "src/private_link/webrtc_actor/errors.hpp"
#include "src/private_link/webrtc_actor/internal/actor.hpp"

namespace quillmere::private_link::webrtc_actor::internal {
namespace {

// The SDP profile's address value as the stack's.
SocketAddress stack_address(const private_link::SocketAddress& address) {
  SocketAddress out;
  out.ip.family =
      address.ip.v6 ? webrtc::stun::AddressFamily::ipv6 : webrtc::stun::AddressFamily::ipv4;
  out.ip.bytes = address.ip.bytes;
  out.port = address.port;
  return out;
}

template <class T>
void answer(runtime::OneshotSender<base::Result<T>>& reply, base::Result<T> value) {
  (void)std::move(reply).send(std::move(value));
}

}  // namespace

asio::awaitable<void> SessionActor::handle_command(SessionCmd command) {
  if (auto* offer = std::get_if<cmd::CreateOffer>(&command)) {
    auto handling = create_offer(std::move(*offer));
    co_await std::move(handling);
  } else if (auto* remote_offer = std::get_if<cmd::AcceptOffer>(&command)) {
    auto handling = accept_offer(std::move(*remote_offer));
    co_await std::move(handling);
  } else if (auto* remote_answer = std::get_if<cmd::AcceptAnswer>(&command)) {
    auto handling = accept_answer(std::move(*remote_answer));
    co_await std::move(handling);
  } else if (auto* data = std::get_if<cmd::SendData>(&command)) {
    send_data(std::move(*data));
  } else if (auto* asked = std::get_if<cmd::Stats>(&command)) {
    stats(std::move(*asked));
  } else if (auto* remote_command = std::get_if<cmd::Remote>(&command)) {
    remote(std::move(*remote_command));
  } else {
    close(std::move(std::get<cmd::Close>(command).reason));
  }
}

asio::awaitable<void> SessionActor::create_offer(cmd::CreateOffer command) {
  if (!business_channel_) {
    webrtc::sctp::ChannelConfig config;
    config.label = std::string(kBusinessLabel);
    auto id = rtc_->create_channel(std::move(config));
    if (!id) {
      answer(command.reply,
             base::Result<OfferReply>(base::fail(errors::kOfferCreateFailed, id.error().code)));
      co_return;
    }
    business_channel_ = *id;
    if (remote_desktop_) {
      (void)remote_actor_.add_tracks(*rtc_);
    }
  }
  auto offer = rtc_->create_offer();
  if (!offer) {
    answer(command.reply,
           base::Result<OfferReply>(base::fail(errors::kOfferCreateFailed, offer.error().code)));
    co_return;
  }
  auto normalized = normalize_local_sdp_with_options(*offer, "offer", remote_desktop_);
  if (!normalized) {
    answer(command.reply, base::Result<OfferReply>(base::fail(normalized.error())));
    co_return;
  }
  pending_offer_ = std::move(*offer);
  mid_pairs_ = std::move(normalized->mids);
  answer(command.reply,
         base::Result<OfferReply>(OfferReply{std::move(normalized->sdp), local_fingerprint_}));
}

std::string SessionActor::learn_remote_candidates(const std::string& sdp) {
  for (const auto& candidate : extract_remote_candidates(sdp)) {
    remote_types_[stack_address(candidate.address)] = candidate.type;
  }
  return relay_only_ ? filter_sdp_candidates_relay_only(sdp) : sdp;
}

asio::awaitable<void> SessionActor::accept_offer(cmd::AcceptOffer command) {
  using Reply = base::Result<AnswerReply>;
  auto remote_fingerprint = validate_center_sdp_with_options(command.sdp, "offer", remote_desktop_);
  if (!remote_fingerprint) {
    answer(command.reply, Reply(base::fail(remote_fingerprint.error())));
    co_return;
  }
  std::string text = learn_remote_candidates(command.sdp);
  if (auto parsed = webrtc::peer::parse_description(text); !parsed) {
    answer(command.reply, Reply(base::fail(errors::kInvalidRemoteOffer, parsed.error().code)));
    co_return;
  }
  auto local = rtc_->accept_offer(text, Clock::now());
  if (!local) {
    answer(command.reply, Reply(base::fail(errors::kAcceptOfferFailed, local.error().code)));
    co_return;
  }
  auto normalized = normalize_local_sdp_with_options(*local, "answer", remote_desktop_);
  if (!normalized) {
    answer(command.reply, Reply(base::fail(normalized.error())));
    co_return;
  }
  auto permitting = request_relay_permissions();
  co_await std::move(permitting);
  answer(command.reply,
         Reply(AnswerReply{std::move(normalized->sdp), local_fingerprint_, *remote_fingerprint}));
}

asio::awaitable<void> SessionActor::accept_answer(cmd::AcceptAnswer command) {
  using Reply = base::Result<std::string>;
  auto remote_fingerprint =
      validate_center_sdp_with_options(command.sdp, "answer", remote_desktop_);
  if (!remote_fingerprint) {
    answer(command.reply, Reply(base::fail(remote_fingerprint.error())));
    co_return;
  }
  std::string text = rewrite_sdp_mids(learn_remote_candidates(command.sdp), mid_pairs_);
  if (auto parsed = webrtc::peer::parse_description(text); !parsed) {
    answer(command.reply, Reply(base::fail(errors::kInvalidRemoteAnswer, parsed.error().code)));
    co_return;
  }
  std::optional<std::string> pending = std::exchange(pending_offer_, std::nullopt);
  if (!pending) {
    answer(command.reply, Reply(base::fail(errors::kNoPendingOffer)));
    co_return;
  }
  if (auto accepted = rtc_->accept_answer(text, Clock::now()); !accepted) {
    answer(command.reply, Reply(base::fail(errors::kAcceptAnswerFailed, accepted.error().code)));
    co_return;
  }
  auto permitting = request_relay_permissions();
  co_await std::move(permitting);
  answer(command.reply, Reply(std::move(*remote_fingerprint)));
}

asio::awaitable<void> SessionActor::request_relay_permissions() {
  if (!relay_) {
    co_return;
  }
  std::set<webrtc::stun::IpAddress> addresses;
  for (const auto& [address, type] : remote_types_) {
    // A relay only reaches peers of its own address family (RFC 8656 §12); asking for the
    // other family would fail and cost the session its relay.
    if (address.ip.family == relay_->relayed_addr().ip.family) {
      addresses.insert(address.ip);
    }
  }
  for (const auto& ip : addresses) {
    auto permitting = relay_->ensure_permission(ip);
    base::Status permitted = co_await std::move(permitting);
    if (!permitted) {
      relay_failed();
      co_return;
    }
  }
}

void SessionActor::send_data(cmd::SendData command) {
  if (!business_open_ || !business_channel_) {
    (void)std::move(command.reply).send(base::fail(errors::kChannelNotOpen));
    return;
  }
  webrtc_io::PendingWrite write;
  write.reply.emplace(std::move(command.reply));
  write.data = std::move(command.text);
  write.deadline = Clock::now() + webrtc_io::kSendDataDeadline;
  writes_.push_back(std::move(write));
}

void SessionActor::stats(cmd::Stats command) {
  SessionStatsSnapshot snapshot;
  snapshot.session_id = options_.session_id;
  snapshot.transport_state = transport_state_;
  snapshot.local_dtls_fingerprint = local_fingerprint_;
  snapshot.remote_dtls_fingerprint = remote_fingerprint_;
  snapshot.selected_local_candidate_type = local_type_;
  snapshot.selected_remote_candidate_type = remote_type_;
  snapshot.channel_open = business_open_;
  (void)std::move(command.reply).send(std::move(snapshot));
}

void SessionActor::remote(cmd::Remote command) {
  if (!remote_desktop_) {
    return;
  }
  auto& remote = command.command;
  if (auto* attach = std::get_if<remote_desktop::Attach>(&remote)) {
    if (auto reason = remote_actor_.attach(attach->role, std::move(attach->handler))) {
      start_closing(std::move(*reason));
    }
  } else if (auto* video = std::get_if<remote_desktop::Video>(&remote)) {
    (void)remote_actor_.send_video(*rtc_, video->frame);
    auto released = std::move(video->permit);
  } else if (std::holds_alternative<remote_desktop::RequestKeyframe>(remote)) {
    remote_actor_.request_keyframe();
  } else if (std::holds_alternative<remote_desktop::FlushPointer>(remote)) {
    remote_actor_.pointer_dirty = true;
  } else if (auto* reliable = std::get_if<remote_desktop::Reliable>(&remote)) {
    if (reliable->display_switch) {
      remote_actor_.display_switch();
    }
    webrtc_io::PendingWrite write;
    write.data = std::move(reliable->bytes);
    write.deadline = reliable->deadline;
    write.permit.emplace(std::move(reliable->permit));
    writes_.push_back(std::move(write));
  } else {
    remote_actor_.reset();
  }
}

void SessionActor::close(std::optional<std::string> reason) {
  if (reason) {
    close_reason_ = std::move(*reason);
  }
  webrtc_io::fail_pending_writes(writes_, "closed");
  if (business_open_) {
    // Graceful: the stack shuts the association down and sends close_notify first.
    closing_ = true;
    close_deadline_ = Clock::now() + kCloseLimit;
    rtc_->close(Clock::now());
    return;
  }
  stack_closed_ = true;
}

}  // namespace quillmere::private_link::webrtc_actor::internal

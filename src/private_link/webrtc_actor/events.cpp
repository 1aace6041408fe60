// Stack events of the session actor, turned into session state, session events and calls of
// the remote-desktop part.

#include "platform/base/utf8.hpp"
#include "src/private_link/dtls_fingerprint.hpp"
#include "src/private_link/webrtc_actor/internal/actor.hpp"
#include "src/remote_desktop/wire.hpp"

namespace quillmere::private_link::webrtc_actor::internal {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool valid_utf8_text(base::ByteView bytes) {
  return base::is_valid_utf8(base::as_text(bytes));
}

}  // namespace

NativeSessionEvent SessionActor::event_with_path(std::string name, std::string transport) const {
  NativeSessionEvent event;
  event.session_id = options_.session_id;
  event.event = std::move(name);
  event.transport_state = std::move(transport);
  event.local_dtls_fingerprint = local_fingerprint_;
  event.remote_dtls_fingerprint = remote_fingerprint_;
  event.selected_local_candidate_type = local_type_;
  event.selected_remote_candidate_type = remote_type_;
  return event;
}

void SessionActor::emit(NativeSessionEvent event) const {
  if (events_) {
    events_(std::move(event));
  }
}

void SessionActor::emit_offline(std::string name, std::string code) const {
  NativeSessionEvent event = event_with_path(std::move(name), "offline");
  event.code = std::move(code);
  emit(std::move(event));
}

void SessionActor::handle_event(webrtc::peer::Event event) {
  if (auto* failed = std::get_if<webrtc::peer::Failed>(&event)) {
    on_stack_error(*failed);
    return;
  }
  if (closing_) {
    return;
  }
  std::visit(Overloaded{
                 [this](webrtc::peer::DtlsConnected&) { on_connected(); },
                 [this](webrtc::peer::IceStateChanged& e) { on_ice_state(e.state); },
                 [this](webrtc::peer::ChannelOpened& e) { on_channel_opened(e); },
                 [this](webrtc::peer::ChannelMessage& e) { on_channel_message(std::move(e)); },
                 [this](webrtc::peer::ChannelClosed& e) { on_channel_closed(e); },
                 [this](webrtc::peer::Statistics& e) { on_statistics(e); },
                 [this](webrtc::peer::Closed&) { closing_ = true; },
                 [](webrtc::peer::SelectedPairChanged&) {},
                 [](webrtc::peer::Failed&) {},
                 [this, &event](webrtc::peer::MediaAdded&) { on_media(event); },
                 [this, &event](webrtc::peer::VideoFrame&) { on_media(event); },
                 [this, &event](webrtc::peer::KeyframeRequested&) { on_media(event); },
                 [this, &event](webrtc::peer::EgressBitrate&) { on_media(event); },
             },
             event);
}

void SessionActor::on_media(webrtc::peer::Event& event) {
  if (remote_desktop_) {
    remote_actor_.media_event(*rtc_, event);
  }
}

void SessionActor::store_remote_fingerprint() {
  auto text = rtc_->remote_fingerprint();
  if (!text) {
    return;
  }
  if (auto canonical = canonical_dtls_fingerprint(*text)) {
    remote_fingerprint_ = std::move(*canonical);
  }
}

void SessionActor::classify_selected() {
  std::optional<SocketAddress> relay_address;
  if (relay_) {
    relay_address = relay_->relayed_addr();
  }
  PairTypes types = classify_pair(local_types_, remote_types_, local_type_, remote_type_,
                                  last_dtls_pair_, relay_address, relay_only_);
  transport_state_ = transport_text(types);
  local_type_ = std::move(types.local);
  remote_type_ = std::move(types.remote);
}

void SessionActor::on_connected() {
  store_remote_fingerprint();
  classify_selected();
  emit(event_with_path("state", transport_state_));
}

void SessionActor::on_ice_state(webrtc::ice::ConnectionState state) {
  if (state != webrtc::ice::ConnectionState::disconnected) {
    return;
  }
  transport_state_ = "offline";
  business_open_ = false;
  remote_state_->business_open.store(false, std::memory_order_release);
  remote_state_->pointer_open.store(false, std::memory_order_release);
  remote_actor_.pointer_channel.reset();
  remote_actor_.pointer_dirty = false;
  remote_state_->clear_pointer();
  if (webrtc_io::has_remote_write(writes_)) {
    // Remote-desktop frames cannot be dropped from the middle of their stream.
    start_closing("channel_not_open");
    return;
  }
  webrtc_io::fail_pending_writes(writes_, "ice_disconnected");
  emit_offline("state", "ice_disconnected");
}

void SessionActor::on_channel_opened(const webrtc::peer::ChannelOpened& opened) {
  if (remote_desktop_ && opened.label == kPointerLabel &&
      (!remote_actor_.pointer_channel || *remote_actor_.pointer_channel == opened.id)) {
    remote_actor_.pointer_channel = opened.id;
    remote_state_->pointer_open.store(true, std::memory_order_release);
    return;
  }
  if (opened.label != kBusinessLabel || (business_channel_ && *business_channel_ != opened.id)) {
    return;
  }
  remote_state_->business_open.store(true, std::memory_order_release);
  business_channel_ = opened.id;
  business_open_ = true;
  store_remote_fingerprint();
  classify_selected();
  emit(event_with_path("open", transport_state_));
}

void SessionActor::on_channel_message(webrtc::peer::ChannelMessage message) {
  if (remote_desktop_ && remote_actor_.pointer_channel == message.id) {
    if (message.kind == webrtc::sctp::MessageKind::binary) {
      remote_actor_.receive_pointer(message.data);
    }
    return;
  }
  if (business_channel_ != message.id || message.kind != webrtc::sctp::MessageKind::text ||
      !valid_utf8_text(message.data)) {
    return;
  }
  std::string text(base::as_text(message.data));
  if (!remote_desktop::wire::is_remote_frame(text)) {
    NativeSessionEvent event;
    event.session_id = options_.session_id;
    event.event = "message";
    event.transport_state = transport_state_;
    event.data = std::move(text);
    emit(std::move(event));
    return;
  }
  if (!remote_desktop_) {
    return;  // remote-desktop frames mean nothing in another session
  }
  if (auto reason = remote_actor_.receive_control(text)) {
    start_closing(std::move(*reason));
  }
}

void SessionActor::on_channel_closed(const webrtc::peer::ChannelClosed& closed) {
  if (business_channel_ == closed.id) {
    webrtc_io::fail_pending_writes(writes_, "channel_closed");
    start_closing("channel_closed");
    return;
  }
  if (remote_desktop_ && remote_actor_.pointer_channel == closed.id) {
    remote_actor_.pointer_channel.reset();
    remote_state_->pointer_open.store(false, std::memory_order_release);
    remote_actor_.pointer_dirty = false;
    remote_state_->clear_pointer();
  }
}

void SessionActor::on_statistics(const webrtc::peer::Statistics& stats) {
  if (stats.selected_pair) {
    const auto& pair = *stats.selected_pair;
    PairTypes types{type_of(local_types_, pair.local.address, relay_only_ ? "relay" : "host"),
                    type_of(remote_types_, pair.remote.address, "prflx")};
    local_type_ = types.local;
    remote_type_ = types.remote;
    bool connected =
        stats.ice_state == webrtc::ice::ConnectionState::connected && stats.dtls_connected;
    std::string transport = transport_text(types);
    if (connected && transport != transport_state_) {
      transport_state_ = std::move(transport);
      emit(event_with_path("state", transport_state_));
    }
  }
  if (remote_desktop_) {
    remote_actor_.stats(stats, transport_state_ == "relayed");
  }
}

void SessionActor::on_stack_error(const webrtc::peer::Failed& failed) {
  bool fingerprint = failed.code.find("fingerprint") != std::string::npos ||
                     failed.detail.find("fingerprint") != std::string::npos;
  std::string code = fingerprint ? "dtls_fingerprint_mismatch" : "webrtc_protocol_error";
  transport_state_ = "offline";
  business_open_ = false;
  close_reason_ = code;
  webrtc_io::fail_pending_writes(writes_, code);
  emit_offline("error", code);
  stack_closed_ = true;
  next_timeout_ = Clock::now();
}

void SessionActor::relay_failed() {
  relay_.reset();
  relay_inbox_.clear();
  if (!relay_only_ && !sockets_.empty()) {
    return;  // the host candidates still carry the session
  }
  close_reason_ = "turn_closed";
  webrtc_io::fail_pending_writes(writes_, "turn_closed");
  emit_offline("state", "turn_closed");
  stack_closed_ = true;
}

void SessionActor::start_closing(std::string reason) {
  close_reason_ = std::move(reason);
  closing_ = true;
  close_deadline_ = Clock::now() + kCloseLimit;
  rtc_->close(Clock::now());
}

}  // namespace quillmere::private_link::webrtc_actor::internal

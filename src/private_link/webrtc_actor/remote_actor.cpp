#include "src/private_link/webrtc_actor/remote_actor.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "src/remote_desktop/pointer_packet.hpp"
#include "src/remote_desktop/wire_message.hpp"

namespace quillmere::private_link::webrtc_actor {
namespace {

constexpr std::uint32_t kDefaultBandwidthKbps = 4000;

std::uint32_t rtt_ms(const std::optional<webrtc::ice::SelectedPair>& pair) {
  if (!pair || !pair->rtt) {
    return 0;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*pair->rtt).count();
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

RemoteActor::RemoteActor(std::shared_ptr<remote_desktop::RemoteState> state)
    : state_(std::move(state)) {}

bool RemoteActor::gate_open() const {
  return !state_->closed.load(std::memory_order_acquire) &&
         state_->authenticated->load(std::memory_order_acquire);
}

base::Status RemoteActor::add_tracks(webrtc::peer::PeerConnection& rtc) {
  webrtc::sctp::ChannelConfig config;
  config.label = std::string(kPointerLabel);
  config.ordered = false;
  config.max_retransmits = 0;
  auto id = rtc.create_channel(std::move(config));
  if (!id) {
    return base::fail(id.error());
  }
  pointer_channel = *id;
  return {};
}

std::optional<std::string> RemoteActor::attach(
    remote_desktop::RemoteRole role,
    std::shared_ptr<remote_desktop::RemoteSessionHandler> handler) {
  handler_ = std::move(handler);
  role_ = role == remote_desktop::RemoteRole::Host ? Role::host : Role::viewer;
  std::deque<std::string> early;
  early.swap(early_control_);
  for (const std::string& frame : early) {
    if (auto reason = receive_control(frame)) {
      return reason;
    }
  }
  return std::nullopt;
}

std::optional<std::string> RemoteActor::receive_control(std::string_view text) {
  if (!gate_open()) {
    return std::nullopt;
  }
  if (role_ == Role::unattached) {
    if (text.size() > kMaxEarlyControlBytes || early_control_.size() >= kMaxEarlyControl) {
      return "early_control_overflow";
    }
    early_control_.emplace_back(text);
    return std::nullopt;
  }
  auto message = remote_desktop::wire::Message::decode(text);
  if (!message) {
    return std::nullopt;
  }
  using Message = remote_desktop::wire::Message;
  if (auto* input = std::get_if<Message::Input>(&message->body)) {
    if (role_ == Role::host) {
      handler_->on_input(std::move(input->event));
    }
    return std::nullopt;
  }
  if (auto* displays = std::get_if<Message::Displays>(&message->body)) {
    if (role_ == Role::viewer) {
      handler_->on_displays(std::move(displays->displays));
    }
    return std::nullopt;
  }
  auto& control = std::get<Message::Control>(message->body).control;
  if (std::holds_alternative<remote_desktop::SelectDisplay>(control)) {
    display_switch();
  }
  std::optional<std::string> reason;
  if (auto* end = std::get_if<remote_desktop::End>(&control)) {
    reason = end->reason;
  }
  handler_->on_control(std::move(control));
  return reason;
}

void RemoteActor::receive_pointer(base::ByteView message) {
  if (!gate_open() || role_ != Role::host) {
    return;
  }
  auto packet = remote_desktop::wire::decode_pointer_move(message);
  if (!packet) {
    return;
  }
  // A wrapping signed difference, so that ordering survives the 32-bit wrap.
  if (last_pointer_seq_ && static_cast<std::int32_t>(packet->sequence - *last_pointer_seq_) < 1) {
    return;
  }
  last_pointer_seq_ = packet->sequence;
  handler_->on_input(remote_desktop::PointerMove{packet->x, packet->y});
}

base::Status RemoteActor::send_video(webrtc::peer::PeerConnection&,
                                     const remote_desktop::EncodedFrame&) {
  if (state_->closed.load(std::memory_order_acquire)) {
    return base::fail("session_closed");
  }
  if (!state_->authenticated->load(std::memory_order_acquire)) {
    return base::fail("not_authenticated");
  }
  // The stack has no media track yet; this is where the H.264 writer will plug in.
  return base::fail("video_not_ready", "no video track");
}

void RemoteActor::request_keyframe() {
  if (gate_open()) {
    keyframe_wanted_ = true;
  }
}

bool RemoteActor::flush_keyframe_request(webrtc::peer::PeerConnection&) {
  // Nothing to ask a keyframe of until video frames arrive over a media track.
  return false;
}

bool RemoteActor::flush_pointer(webrtc::peer::PeerConnection& rtc) {
  bool dirty = std::exchange(pointer_dirty, false);
  if (!dirty || !pointer_channel) {
    return false;
  }
  auto position = state_->take_pointer();
  if (!position) {
    return false;
  }
  if (!gate_open() || !state_->pointer_open.load(std::memory_order_acquire) ||
      !rtc.channel(*pointer_channel)) {
    return false;
  }
  remote_desktop::wire::PointerPacket packet{pointer_seq_ + 1, position->first, position->second};
  auto bytes = remote_desktop::wire::encode_pointer_move(packet);
  auto written = rtc.write(*pointer_channel, webrtc::sctp::MessageKind::binary, bytes);
  if (!written) {
    return false;
  }
  if (*written == webrtc::sctp::WriteOutcome::would_block) {
    pointer_dirty = true;
    state_->put_back_pointer(position->first, position->second);
    return false;
  }
  pointer_seq_ = packet.sequence;
  return true;
}

void RemoteActor::stats(const webrtc::peer::Statistics& stats, bool relayed) {
  if (!gate_open() || role_ == Role::unattached) {
    return;
  }
  handler_->on_stats(rtt_ms(stats.selected_pair), bandwidth_kbps_.value_or(kDefaultBandwidthKbps),
                     relayed);
}

void RemoteActor::close(const std::string& reason) {
  state_->closed.store(true, std::memory_order_release);
  state_->business_open.store(false, std::memory_order_release);
  state_->authenticated->store(false, std::memory_order_release);
  state_->pointer_open.store(false, std::memory_order_release);
  pointer_channel.reset();
  pointer_dirty = false;
  state_->clear_pointer();
  role_ = Role::unattached;
  if (auto handler = std::move(handler_)) {
    handler->on_closed(reason);
  }
}

void RemoteActor::reset() {
  early_control_.clear();
  awaiting_keyframe_ = true;
  keyframe_wanted_ = false;
  picture_width_ = 0;
  picture_height_ = 0;
}

void RemoteActor::display_switch() {
  awaiting_keyframe_ = true;
  picture_width_ = 0;
  picture_height_ = 0;
}

}  // namespace quillmere::private_link::webrtc_actor

/*
 * Connects a remote desktop handler to a peer connection, turning control text, pointer packets
 * and media events into handler calls, and outgoing frames and pointer positions into stack
 * writes. Received traffic passes only while the shared state is authenticated and not closed, and
 * is then sorted by role: a host gets input and keyframe requests, a viewer gets display lists and
 * video. Control text that arrives before attach() is buffered and replayed there. Keyframe
 * requests and pointer moves are first marked as wanted, and the session loop sends them later
 * through the flush calls. close() shuts the gate and then tells the handler.
 */
#include "src/private_link/webrtc_actor/remote_actor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "src/private_link/webrtc_actor/errors.hpp"
#include "src/remote_desktop/h264_sps.hpp"
#include "src/remote_desktop/pointer_packet.hpp"
#include "src/remote_desktop/wire_message.hpp"

namespace quillmere::private_link::webrtc_actor {
namespace {

// Reported by stats() while neither a bitrate event nor the statistics offer an estimate.
constexpr std::uint32_t kDefaultBandwidthKbps = 4000;

// An unmeasured round trip reads as 0, the same as one under a millisecond: 900 us truncates to 0.
std::uint32_t rtt_ms(const std::optional<webrtc::ice::SelectedPair>& pair) {
  if (!pair || !pair->rtt) {
    return 0;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*pair->rtt).count();
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

using Clock = std::chrono::steady_clock;

// The first two of six hex digits carry the H.264 profile, so "42e01f" gives "42"; any other
// length gives an empty string, which h264_pt() skips.
std::string profile_byte(const std::string& profile_level_id) {
  return profile_level_id.size() == 6 ? profile_level_id.substr(0, 2) : std::string();
}

}  // namespace

// Prefers the first codec whose profile equals the one in the stream's SPS: 100 matches "640c1f",
// since hex 64 is 100. Without a match the first codec listed is used, so the result is empty only
// for an empty list.
std::optional<std::uint8_t> h264_pt(const std::vector<webrtc::peer::VideoCodec>& codecs,
                                    std::optional<std::uint8_t> sps_profile) {
  if (codecs.empty()) {
    return std::nullopt;
  }
  if (sps_profile) {
    for (const auto& codec : codecs) {
      const std::string hex = profile_byte(codec.profile_level_id);
      unsigned value = 0;
      if (hex.size() == 2 && std::sscanf(hex.c_str(), "%2x", &value) == 1 &&
          value == *sps_profile) {
        return codec.payload_type;
      }
    }
  }
  return codecs.front().payload_type;
}

// Converts to the 90 kHz RTP clock, rounding to the nearest tick: 1234567 us gives 1234 * 90 =
// 111060 plus (567 * 90 + 500) / 1000 = 51, so 111111.
std::uint32_t rtp_time_of(std::uint64_t timestamp_us) {
  // Split so that the product cannot overflow: whole milliseconds, then the remainder.
  const std::uint64_t ticks = timestamp_us / 1000 * 90 + (timestamp_us % 1000 * 90 + 500) / 1000;
  return static_cast<std::uint32_t>(ticks);  // RTP time wraps
}

// Adding 45, half the divisor, rounds to the nearest microsecond: 8 ticks give 8045 / 90 = 89. The
// result starts again from 0 when RTP time wraps, after about 13 hours.
std::uint64_t timestamp_us_of(std::uint32_t rtp_time) {
  return (std::uint64_t{rtp_time} * 1000 + 45) / 90;
}

std::uint32_t bandwidth_kbps_of(double bps) {
  if (!(bps > 0)) {
    return 500;  // NaN or nothing measured: the floor
  }
  const double kbps = std::floor(std::ceil(bps) / 1000);
  // Clamping comes before the cast because converting an out-of-range double, infinity included,
  // to an integer is undefined.
  return static_cast<std::uint32_t>(std::clamp(kbps, 500.0, 20000.0));
}

RemoteActor::RemoteActor(std::shared_ptr<remote_desktop::RemoteState> state)
    : state_(std::move(state)) {}

// The acquire loads pair with the release stores in close().
bool RemoteActor::gate_open() const {
  return !state_->closed.load(std::memory_order_acquire) &&
         state_->authenticated->load(std::memory_order_acquire);
}

base::Status RemoteActor::add_tracks(webrtc::peer::PeerConnection& rtc) {
  webrtc::sctp::ChannelConfig config;
  config.label = std::string(kPointerLabel);
  // A newer position replaces an older one, so a lost packet is not resent and a late one holds
  // nothing up; receive_pointer() drops those that arrive out of order.
  config.ordered = false;
  config.max_retransmits = 0;
  auto id = rtc.create_channel(std::move(config));
  if (!id) {
    return base::fail(id.error());
  }
  pointer_channel = *id;
  auto mid = rtc.add_video(webrtc::peer::MediaDirection::recvonly);
  if (!mid) {
    return base::fail(mid.error());
  }
  video_mid_ = *mid;
  return {};
}

std::optional<std::string> RemoteActor::attach(
    remote_desktop::RemoteRole role,
    std::shared_ptr<remote_desktop::RemoteSessionHandler> handler) {
  handler_ = std::move(handler);
  // The role must be set before the replay below, or receive_control() would buffer the frames
  // again.
  role_ = role == remote_desktop::RemoteRole::Host ? Role::host : Role::viewer;
  std::deque<std::string> early;
  early.swap(early_control_);
  for (const std::string& frame : early) {
    // A reason ends the replay at once, and the remaining early frames are dropped.
    if (auto reason = receive_control(frame)) {
      return reason;
    }
  }
  return std::nullopt;
}

// A returned value is the reason to end the session: an early-frame overflow or the peer's End.
// Text that arrives while the gate is shut, or that does not decode, is dropped without one.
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
  // std::get throws on any other alternative, so a new kind of body needs its own branch above
  // this line.
  auto& control = std::get<Message::Control>(message->body).control;
  if (std::holds_alternative<remote_desktop::SelectDisplay>(control)) {
    display_switch();
  }
  std::optional<std::string> reason;
  // The reason is copied out before the control is moved into the handler.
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
  // Only accepted packets advance this. After 4294967295, sequence 0 differs by 1 and passes,
  // while a repeat differs by 0 and is dropped.
  last_pointer_seq_ = packet->sequence;
  handler_->on_input(remote_desktop::PointerMove{packet->x, packet->y});
}

base::Status RemoteActor::send_video(webrtc::peer::PeerConnection& rtc,
                                     const remote_desktop::EncodedFrame& frame) {
  // The two flags are tested separately, not through gate_open(), so that the caller learns which
  // one refused the frame.
  if (state_->closed.load(std::memory_order_acquire)) {
    return base::fail(errors::kSessionClosed);
  }
  if (!state_->authenticated->load(std::memory_order_acquire)) {
    return base::fail(errors::kNotAuthenticated);
  }
  if (!video_mid_ || !rtc.video() || !rtc.video_can_send()) {
    return base::fail(errors::kVideoNotReady, "no sending video track");
  }
  // The profile is remembered because frames without an SPS still need the payload type chosen for
  // the last one seen.
  if (auto profile = remote_desktop::wire::parse_h264_sps_profile_idc(frame.data)) {
    sps_profile_ = profile;
  }
  const auto payload_type = h264_pt(rtc.video()->codecs, sps_profile_);
  if (!payload_type) {
    return base::fail(errors::kVideoNotReady, "no H.264 format");
  }
  auto written =
      rtc.send_video(frame.data, rtp_time_of(frame.timestamp_us), Clock::now(), payload_type);
  if (!written) {
    return base::fail(errors::kVideoWriteFailed, written.error().code);
  }
  return {};
}

void RemoteActor::media_event(webrtc::peer::PeerConnection& rtc, webrtc::peer::Event& event) {
  if (auto* estimate = std::get_if<webrtc::peer::EgressBitrate>(&event)) {
    bandwidth_kbps_ = bandwidth_kbps_of(estimate->bps);
  } else if (auto* request = std::get_if<webrtc::peer::KeyframeRequested>(&event)) {
    if (gate_open() && role_ == Role::host && request->mid == video_mid_) {
      handler_->on_keyframe_request();
    }
  } else if (auto* added = std::get_if<webrtc::peer::MediaAdded>(&event)) {
    video_mid_ = added->mid;
    const bool ready =
        webrtc::peer::sends(added->direction) && !added->codecs.empty() && rtc.video().has_value();
    state_->video_ready.store(ready, std::memory_order_release);
  } else if (auto* frame = std::get_if<webrtc::peer::VideoFrame>(&event)) {
    if (frame->mid == video_mid_) {
      on_frame(*frame);
    }
  }
}

void RemoteActor::on_frame(webrtc::peer::VideoFrame& frame) {
  if (!gate_open()) {
    return;
  }
  // Set before the role check, since flush_keyframe_request() holds requests back until a first
  // frame has arrived.
  const bool seen_before = std::exchange(video_seen_, true);
  if (role_ != Role::viewer) {
    return;
  }
  if (auto size = remote_desktop::wire::parse_h264_sps_dimensions(frame.annex_b)) {
    picture_width_ = size->width;
    picture_height_ = size->height;
  }
  const bool keyframe = frame.keyframe || remote_desktop::wire::has_h264_idr_nalu(frame.annex_b);
  const bool size_known = picture_width_ != 0 || picture_height_ != 0;
  bool deliver_as_keyframe = false;
  if (keyframe && size_known) {
    awaiting_keyframe_ = false;
    // A request pending when the very first frame arrives cannot have been sent yet, so it is kept
    // even if that frame is a keyframe.
    if (seen_before) {
      keyframe_wanted_ = false;
    }
    // A keyframe counts only once the picture size is known; until then it is withheld below like
    // any other frame, and another is requested.
    deliver_as_keyframe = true;
  } else if (awaiting_keyframe_) {
    keyframe_wanted_ = true;
    return;
  }
  // A frame after a gap is still delivered, but a fresh keyframe is requested to repair the
  // picture.
  if (!frame.continuous) {
    keyframe_wanted_ = true;
  }
  handler_->on_video(
      remote_desktop::EncodedFrame{std::move(frame.annex_b), timestamp_us_of(frame.rtp_timestamp),
                                   picture_width_, picture_height_, deliver_as_keyframe});
}

void RemoteActor::request_keyframe() {
  if (gate_open()) {
    keyframe_wanted_ = true;
  }
}

bool RemoteActor::flush_keyframe_request(webrtc::peer::PeerConnection& rtc) {
  if (!keyframe_wanted_ || !video_seen_ || !gate_open()) {
    return false;
  }
  const auto now = Clock::now();
  if (last_keyframe_request_ && now - *last_keyframe_request_ < kKeyframeRequestInterval) {
    return false;
  }
  if (!rtc.keyframe_request_possible(false) && !rtc.keyframe_request_possible(true)) {
    return false;
  }
  auto asked = rtc.request_keyframe(now);
  // A failed request stays wanted, but the time is recorded either way, so the retry also waits
  // out the interval.
  keyframe_wanted_ = !asked.has_value();
  last_keyframe_request_ = now;
  return true;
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
  // The position goes back for a later pass. Returning false lets the loop go on to its wait
  // instead of spinning on a full channel.
  if (*written == webrtc::sctp::WriteOutcome::would_block) {
    pointer_dirty = true;
    state_->put_back_pointer(position->first, position->second);
    return false;
  }
  // The number is used up only by a successful write, so a blocked position is retried under the
  // same sequence.
  pointer_seq_ = packet.sequence;
  return true;
}

void RemoteActor::stats(const webrtc::peer::Statistics& stats, bool relayed) {
  if (!gate_open() || role_ == Role::unattached) {
    return;
  }
  // The latest bitrate event wins over the figure in the statistics, and the default comes last.
  std::uint32_t bandwidth = kDefaultBandwidthKbps;
  if (bandwidth_kbps_) {
    bandwidth = *bandwidth_kbps_;
  } else if (stats.egress_bandwidth_bps) {
    bandwidth = bandwidth_kbps_of(*stats.egress_bandwidth_bps);
  }
  handler_->on_stats(rtt_ms(stats.selected_pair), bandwidth, relayed);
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
  // The gate is already shut when the handler hears of the close, and moving the pointer out means
  // a second close() does not notify it again.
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

// The next display may differ in size, so the old size is forgotten and frames are withheld until
// a keyframe arrives with its dimensions known. on_frame() raises the request when it withholds
// the first one.
void RemoteActor::display_switch() {
  awaiting_keyframe_ = true;
  picture_width_ = 0;
  picture_height_ = 0;
}

}  // namespace quillmere::private_link::webrtc_actor

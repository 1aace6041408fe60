#include "platform/webrtc/rtp/video_track.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/base/crypto.hpp"
#include "platform/webrtc/rtp/errors.hpp"
#include "platform/webrtc/rtp/h264.hpp"

namespace webrtc::rtp {

namespace {

constexpr std::size_t kMaxTwccTracked = 8192;
constexpr std::size_t kMaxFeedbackStatuses = 300;  // keeps one report inside a datagram
constexpr std::int64_t kReferenceUnitUs = 64'000;
constexpr std::int64_t kDeltaUnitUs = 250;

base::Error error(base::ErrorCode code, std::string detail) {
  return base::Error{code, std::move(detail)};
}

std::int64_t to_us(Instant t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The unwrapped value nearest `last` whose low `bits` bits are `value`.
std::int64_t unwrap(std::int64_t last, std::uint32_t value, int bits) {
  const std::int64_t range = std::int64_t{1} << bits;
  std::int64_t delta = (static_cast<std::int64_t>(value) - last) % range;
  if (delta < 0) {
    delta += range;
  }
  if (delta >= range / 2) {
    delta -= range;
  }
  return last + delta;
}

std::uint16_t random_u16() {
  std::array<std::uint8_t, 2> bytes{};
  if (!base::secure_random(bytes)) {
    return 1;
  }
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace

VideoTrack::VideoTrack(srtp::Session session, VideoTrackConfig config)
    : session_(std::move(session)),
      config_(std::move(config)),
      estimator_(config_.bandwidth),
      buffer_(config_.receive),
      next_seq_(random_u16()),
      next_rtx_seq_(random_u16()) {}

base::Result<VideoTrack> VideoTrack::create(const crypto::CryptoProvider& provider,
                                            srtp::Profile profile,
                                            const srtp::DirectionalKeys& keys,
                                            VideoTrackConfig config) {
  if (config.rtx_ssrc.has_value() != config.rtx_payload_type.has_value() ||
      config.max_packet_size < 200 || config.mid.size() > 16) {
    return base::fail(error(errors::kBadPacket, "RTX, packet size or mid setting"));
  }
  if (!config.nack) {
    config.receive.max_nacks = 0;  // holes then only wait out give_up_after
  }
  auto session = srtp::Session::create(provider, profile, keys);
  if (!session) {
    return base::fail(std::move(session.error()));
  }
  return VideoTrack(std::move(*session), std::move(config));
}

base::Status VideoTrack::queue(base::Result<base::Bytes> wire) {
  if (!wire) {
    return base::fail(std::move(wire.error()));
  }
  if (transmits_.size() >= config_.max_transmits) {
    return base::fail(error(errors::kSendQueueFull, "poll_transmit has not been drained"));
  }
  transmits_.push_back(std::move(*wire));
  return {};
}

// An owner that stops draining events loses the oldest rather than growing without bound.
void VideoTrack::push_event(TrackEvent event) {
  if (events_.size() >= config_.max_events) {
    events_.pop_front();
    ++stats_.events_dropped;
  }
  events_.push_back(std::move(event));
}

std::uint32_t VideoTrack::feedback_ssrc() const {
  return config_.ssrc;
}

base::Status VideoTrack::send_rtcp(std::vector<RtcpPacket> packets) {
  // RFC 3550 §6.1: a compound starts with a report, even when it only carries feedback.
  if (packets.empty() || (!std::holds_alternative<SenderReport>(packets.front()) &&
                          !std::holds_alternative<ReceiverReport>(packets.front()))) {
    packets.insert(packets.begin(), ReceiverReport{feedback_ssrc(), {}});
  }
  auto plain = serialize_rtcp(packets);
  if (!plain) {
    return base::fail(std::move(plain.error()));
  }
  return queue(session_.protect_rtcp(*plain));
}

void VideoTrack::add_extensions(RtpPacket& packet, Instant now, std::size_t payload_size) {
  if (config_.mid_id && !config_.mid.empty()) {
    packet.extensions.push_back(
        {*config_.mid_id, base::Bytes(config_.mid.begin(), config_.mid.end())});
  }
  if (config_.transport_cc_id) {
    const std::int64_t ext = twcc_sent_ext_++;
    const auto seq = static_cast<std::uint16_t>(ext);
    packet.extensions.push_back(
        {*config_.transport_cc_id,
         {static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)}});
    twcc_sent_[ext] = SentTwcc{now, payload_size + 12 + 32};
    if (twcc_sent_.size() > kMaxTwccTracked) {
      twcc_sent_.erase(twcc_sent_.begin());
    }
  }
}

void VideoTrack::remember(RtpPacket packet, base::Bytes wire) {
  const std::uint16_t seq = packet.sequence;
  if (history_.insert_or_assign(seq, Sent{std::move(packet), std::move(wire)}).second) {
    history_order_.push_back(seq);
  }
  while (history_order_.size() > config_.history_packets) {
    history_.erase(history_order_.front());
    history_order_.pop_front();
  }
}

base::Status VideoTrack::send_access_unit(base::ByteView annex_b, std::uint32_t rtp_timestamp,
                                          Instant now) {
  const auto units = split_annex_b(annex_b);
  std::size_t overhead = 12 + (config_.rtx_ssrc ? 2 : 0);
  if (config_.transport_cc_id || config_.mid_id) {
    overhead += 4 + 3 + 1 + config_.mid.size() + 3;
  }
  auto payloads = packetize_h264(units, config_.max_packet_size - overhead);
  if (!payloads) {
    return base::fail(std::move(payloads.error()));
  }
  if (transmits_.size() + payloads->size() > config_.max_transmits) {
    return base::fail(error(errors::kSendQueueFull, "poll_transmit has not been drained"));
  }
  std::vector<base::Bytes> ready;  // queued only once the whole unit is protected
  for (std::size_t i = 0; i < payloads->size(); ++i) {
    RtpPacket p;
    p.marker = i + 1 == payloads->size();
    p.payload_type = config_.payload_type;
    p.sequence = next_seq_++;
    p.timestamp = rtp_timestamp;
    p.ssrc = config_.ssrc;
    p.payload = std::move((*payloads)[i]);
    add_extensions(p, now, p.payload.size());
    auto plain = serialize_rtp(p);
    if (!plain) {
      return base::fail(std::move(plain.error()));
    }
    auto wire = session_.protect_rtp(*plain);
    if (!wire) {
      return base::fail(std::move(wire.error()));
    }
    ready.push_back(*wire);
    octets_sent_ += static_cast<std::uint32_t>(p.payload.size());
    ++stats_.packets_sent;
    remember(std::move(p), std::move(*wire));
  }
  for (base::Bytes& w : ready) {
    transmits_.push_back(std::move(w));
  }
  last_rtp_timestamp_ = rtp_timestamp;
  if (!next_report_) {
    next_report_ = now + config_.report_interval;
  }
  return {};
}

void VideoTrack::retransmit(const std::vector<std::uint16_t>& lost, Instant now) {
  for (std::uint16_t seq : lost) {
    const auto it = history_.find(seq);
    if (it == history_.end()) {
      continue;  // too old: the receiver will give up and ask a keyframe
    }
    ++stats_.retransmissions;
    if (!config_.rtx_ssrc) {
      (void)queue(it->second.wire);  // the same bytes: SRTP must not reuse an index
      continue;
    }
    // RFC 4588 §4: own SSRC and sequence space, the original sequence number first.
    RtpPacket r = it->second.packet;
    r.ssrc = *config_.rtx_ssrc;
    r.payload_type = *config_.rtx_payload_type;
    r.sequence = next_rtx_seq_++;
    r.payload.insert(r.payload.begin(),
                     {static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)});
    r.extensions.clear();
    add_extensions(r, now, r.payload.size());
    auto plain = serialize_rtp(r);
    if (plain) {
      (void)queue(session_.protect_rtp(*plain));
    }
  }
}

base::Status VideoTrack::request_keyframe(Instant now) {
  if (!config_.remote_ssrc || (!config_.pli && !config_.fir)) {
    return base::fail(error(errors::kKeyframeRequestUnavailable, "no PLI/FIR or no media yet"));
  }
  std::vector<RtcpPacket> packets;
  if (config_.pli) {
    packets.push_back(Pli{feedback_ssrc(), *config_.remote_ssrc});
  } else {
    packets.push_back(Fir{feedback_ssrc(), {{*config_.remote_ssrc, fir_sequence_++}}});
  }
  auto status = send_rtcp(std::move(packets));
  if (!status) {
    return status;
  }
  ++stats_.keyframe_requests_sent;
  last_keyframe_request_ = now;
  return {};
}

void VideoTrack::maybe_request_keyframe(Instant now) {
  if (!keyframe_wanted_) {
    return;
  }
  if (last_keyframe_request_ && now < *last_keyframe_request_ + config_.keyframe_request_interval) {
    return;
  }
  (void)request_keyframe(now);
}

base::Status VideoTrack::handle_rtp(base::ByteView datagram, Instant now) {
  auto plain = session_.unprotect_rtp(datagram);
  if (!plain) {
    return base::fail(std::move(plain.error()));
  }
  auto packet = parse_rtp(*plain);
  if (!packet) {
    return base::fail(std::move(packet.error()));
  }
  const auto pt = config_.remote_payload_types.find(packet->payload_type);
  if (pt == config_.remote_payload_types.end()) {
    return base::fail(error(errors::kBadPacket, "payload type not negotiated"));
  }
  record_arrival(*packet, now);
  if (pt->second != pt->first) {  // RTX: restore the original packet (RFC 4588 §4)
    if (!config_.remote_ssrc || packet->payload.size() < 2) {
      return base::fail(error(errors::kBadPacket, "RTX before media or without OSN"));
    }
    packet->sequence = static_cast<std::uint16_t>((packet->payload[0] << 8) | packet->payload[1]);
    packet->payload.erase(packet->payload.begin(), packet->payload.begin() + 2);
    packet->payload_type = pt->second;
    packet->ssrc = *config_.remote_ssrc;
  } else {
    if (!config_.remote_ssrc) {
      config_.remote_ssrc = packet->ssrc;
    }
    if (packet->ssrc != *config_.remote_ssrc) {
      return base::fail(error(errors::kBadPacket, "unknown media SSRC"));
    }
  }
  on_media(std::move(*packet), now);
  return {};
}

void VideoTrack::record_arrival(const RtpPacket& packet, Instant now) {
  if (!config_.transport_cc_id) {
    return;
  }
  const base::Bytes* ext = packet.extension(*config_.transport_cc_id);
  if (ext == nullptr || ext->size() != 2) {
    return;
  }
  const std::uint32_t seq = (std::uint32_t{(*ext)[0]} << 8) | (*ext)[1];
  const std::int64_t unwrapped = twcc_highest_ ? unwrap(*twcc_highest_, seq, 16) : seq;
  twcc_highest_ = std::max(twcc_highest_.value_or(unwrapped), unwrapped);
  twcc_arrivals_.emplace(unwrapped, now);
  if (twcc_arrivals_.size() > kMaxTwccTracked) {
    twcc_arrivals_.erase(twcc_arrivals_.begin());
  }
  if (!next_feedback_) {
    next_feedback_ = now + config_.feedback_interval;
  }
}

void VideoTrack::on_media(RtpPacket packet, Instant now) {
  ++stats_.packets_received;
  const std::uint16_t seq = packet.sequence;
  if (!remote_base_seq_) {
    remote_base_seq_ = seq;
    remote_max_ext_seq_ = seq;
  } else {
    const auto ext = unwrap(remote_max_ext_seq_, seq, 16);
    if (ext > static_cast<std::int64_t>(remote_max_ext_seq_)) {
      remote_max_ext_seq_ = static_cast<std::uint32_t>(ext);
    }
  }
  if (!next_report_) {
    next_report_ = now + config_.report_interval;
  }
  (void)buffer_.insert(std::move(packet), now);
  deliver_frames(now);
}

void VideoTrack::deliver_frames(Instant now) {
  if (config_.nack) {
    auto lost = buffer_.take_nacks(now);
    if (!lost.empty() && config_.remote_ssrc) {
      stats_.nacks_sent += lost.size();
      (void)send_rtcp({Nack{feedback_ssrc(), *config_.remote_ssrc, std::move(lost)}});
    }
  }
  bool lost_frame = buffer_.expire(now);
  while (auto frame = buffer_.pop_frame()) {
    if (frame->keyframe) {
      keyframe_wanted_ = false;
    } else if (!frame->continuous) {
      keyframe_wanted_ = true;
    }
    push_event(AccessUnitEvent{join_annex_b(frame->nal_units), frame->timestamp, frame->keyframe,
                               frame->continuous});
  }
  lost_frame = buffer_.take_loss() || lost_frame;
  if (lost_frame) {
    ++stats_.frames_lost;
    keyframe_wanted_ = true;
  }
  maybe_request_keyframe(now);
}

base::Status VideoTrack::handle_rtcp(base::ByteView datagram, Instant now) {
  auto plain = session_.unprotect_rtcp(datagram);
  if (!plain) {
    return base::fail(std::move(plain.error()));
  }
  auto packets = parse_rtcp(*plain);
  if (!packets) {
    return base::fail(std::move(packets.error()));
  }
  for (const RtcpPacket& p : *packets) {
    if (const auto* nack = std::get_if<Nack>(&p)) {
      if (nack->media_ssrc == config_.ssrc) {
        retransmit(nack->lost, now);
      }
    } else if (const auto* pli = std::get_if<Pli>(&p)) {
      if (pli->media_ssrc == config_.ssrc) {
        push_event(KeyframeRequestEvent{false});
      }
    } else if (const auto* fir = std::get_if<Fir>(&p)) {
      const bool ours = std::any_of(fir->entries.begin(), fir->entries.end(),
                                    [this](const FirEntry& e) { return e.ssrc == config_.ssrc; });
      if (ours) {
        push_event(KeyframeRequestEvent{true});
      }
    } else if (const auto* fb = std::get_if<TransportFeedback>(&p)) {
      on_transport_feedback(*fb, now);
    } else if (const auto* remb = std::get_if<Remb>(&p)) {
      on_remb(*remb);
    }
  }
  return {};
}

// Without transport-wide feedback, the receiver's own estimate (goog-remb) is all we have.
void VideoTrack::on_remb(const Remb& remb) {
  if (config_.transport_cc_id) {
    return;
  }
  if (std::find(remb.ssrcs.begin(), remb.ssrcs.end(), config_.ssrc) == remb.ssrcs.end()) {
    return;
  }
  const double bps = std::clamp(static_cast<double>(remb.bitrate_bps), config_.bandwidth.min_bps,
                                config_.bandwidth.max_bps);
  if (bps == remb_bps_) {
    return;
  }
  remb_bps_ = bps;
  push_event(BitrateEstimateEvent{bps});
}

void VideoTrack::on_transport_feedback(const TransportFeedback& fb, Instant now) {
  const auto ref_ticks = static_cast<std::uint32_t>(fb.reference_time) & 0xffffff;
  const std::int64_t ref = last_reference_us_
                               ? unwrap(*last_reference_us_ / kReferenceUnitUs, ref_ticks, 24)
                               : ref_ticks;
  last_reference_us_ = ref * kReferenceUnitUs;
  std::int64_t arrival = *last_reference_us_;
  const std::int64_t base = unwrap(twcc_sent_ext_ - 1, fb.base_sequence, 16);
  std::vector<PacketFeedback> report;
  for (std::size_t i = 0; i < fb.packets.size(); ++i) {
    const PacketStatus& s = fb.packets[i];
    if (s.received) {
      arrival += std::int64_t{s.delta_ticks} * kDeltaUnitUs;
    }
    const auto sent = twcc_sent_.find(base + static_cast<std::int64_t>(i));
    if (sent == twcc_sent_.end()) {
      continue;
    }
    report.push_back({sent->second.at, sent->second.size,
                      s.received ? std::optional<std::int64_t>(arrival) : std::nullopt});
  }
  if (auto moved = estimator_.on_feedback(report, now)) {
    push_event(BitrateEstimateEvent{*moved});
  }
}

void VideoTrack::send_feedback(Instant now) {
  next_feedback_.reset();
  if (twcc_arrivals_.empty() || !config_.remote_ssrc) {
    return;
  }
  std::int64_t first = twcc_arrivals_.begin()->first;
  const std::int64_t last = twcc_arrivals_.rbegin()->first;
  first = std::max(first, last - static_cast<std::int64_t>(kMaxFeedbackStatuses) + 1);
  TransportFeedback fb;
  fb.sender_ssrc = feedback_ssrc();
  fb.media_ssrc = *config_.remote_ssrc;
  fb.base_sequence = static_cast<std::uint16_t>(first);
  fb.feedback_count = feedback_count_++;
  const std::int64_t first_us = to_us(twcc_arrivals_.lower_bound(first)->second);
  const std::int64_t ref = first_us / kReferenceUnitUs;
  fb.reference_time = static_cast<std::int32_t>(ref & 0xffffff);
  std::int64_t previous = ref * kReferenceUnitUs;
  for (std::int64_t seq = first; seq <= last; ++seq) {
    PacketStatus s{static_cast<std::uint16_t>(seq), false, 0};
    const auto it = twcc_arrivals_.find(seq);
    if (it != twcc_arrivals_.end()) {
      const std::int64_t ticks =
          std::clamp<std::int64_t>((to_us(it->second) - previous) / kDeltaUnitUs, -32768, 32767);
      previous += ticks * kDeltaUnitUs;
      s.received = true;
      s.delta_ticks = static_cast<std::int32_t>(ticks);
    }
    fb.packets.push_back(s);
  }
  twcc_arrivals_.clear();
  (void)send_rtcp({std::move(fb)});
  (void)now;
}

void VideoTrack::send_report(Instant now) {
  next_report_ = now + config_.report_interval;
  std::vector<RtcpPacket> packets;
  std::vector<ReportBlock> blocks;
  if (remote_base_seq_ && config_.remote_ssrc) {
    const std::int64_t expected = std::int64_t{remote_max_ext_seq_} - *remote_base_seq_ + 1;
    const std::int64_t lost = expected - static_cast<std::int64_t>(stats_.packets_received);
    ReportBlock b;
    b.ssrc = *config_.remote_ssrc;
    b.cumulative_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, 0, 0x7fffff));
    b.highest_sequence = remote_max_ext_seq_;
    blocks.push_back(b);
  }
  if (stats_.packets_sent > 0) {
    // NTP time from the caller's monotonic clock: only differences matter to the peer (LSR/DLSR).
    const std::int64_t us = to_us(now);
    const auto seconds = static_cast<std::uint64_t>(us / 1'000'000);
    const auto fraction = static_cast<std::uint64_t>((us % 1'000'000) * 4294.967296);
    packets.push_back(SenderReport{config_.ssrc, (seconds << 32) | fraction, last_rtp_timestamp_,
                                   static_cast<std::uint32_t>(stats_.packets_sent), octets_sent_,
                                   std::move(blocks)});
  } else {
    packets.push_back(ReceiverReport{feedback_ssrc(), std::move(blocks)});
  }
  if (!config_.cname.empty() && config_.cname.size() <= 255) {
    packets.push_back(Sdes{{{config_.ssrc, {{1, config_.cname}}}}});
  }
  (void)send_rtcp(std::move(packets));
}

std::optional<base::Bytes> VideoTrack::poll_transmit() {
  if (transmits_.empty()) {
    return std::nullopt;
  }
  base::Bytes out = std::move(transmits_.front());
  transmits_.pop_front();
  return out;
}

std::optional<TrackEvent> VideoTrack::poll_event() {
  if (events_.empty()) {
    return std::nullopt;
  }
  TrackEvent out = std::move(events_.front());
  events_.pop_front();
  return out;
}

std::optional<Instant> VideoTrack::poll_timeout() const {
  std::optional<Instant> at = buffer_.next_deadline();
  const auto consider = [&at](std::optional<Instant> t) {
    if (t) {
      at = at ? std::min(*at, *t) : *t;
    }
  };
  consider(next_report_);
  consider(next_feedback_);
  if (keyframe_wanted_ && last_keyframe_request_) {
    consider(*last_keyframe_request_ + config_.keyframe_request_interval);
  }
  return at;
}

void VideoTrack::handle_timeout(Instant now) {
  deliver_frames(now);
  if (next_feedback_ && now >= *next_feedback_) {
    send_feedback(now);
  }
  if (next_report_ && now >= *next_report_) {
    send_report(now);
  }
}

}  // namespace webrtc::rtp

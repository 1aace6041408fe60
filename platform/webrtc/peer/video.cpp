// The video track of the peer connection: which section both sides agreed on, the SRTP keys
// the DTLS handshake exports (RFC 5764 §4.2), and moving the track's packets and events on.

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/base/ascii.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/hex.hpp"
#include "platform/webrtc/peer/errors.hpp"
#include "platform/webrtc/peer/peer_connection.hpp"
#include "platform/webrtc/rtp/packet.hpp"
#include "platform/webrtc/srtp/key_derivation.hpp"

namespace webrtc::peer {
namespace {

using errors::error;

std::uint32_t random_ssrc() {
  std::array<std::uint8_t, 4> bytes{};
  std::uint32_t value = 0;
  while (value == 0) {
    if (!base::secure_random(bytes)) {
      return 0x5eed0001;  // never reached in practice; a fixed SSRC still works
    }
    value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
            (std::uint32_t{bytes[2]} << 8) | bytes[3];
  }
  return value;
}

std::string random_cname() {
  std::array<std::uint8_t, 8> bytes{};
  (void)base::secure_random(bytes);
  return base::hex_lower(bytes);
}

MediaDirection narrow(MediaDirection a, MediaDirection b) {
  const bool send = sends(a) && sends(b);
  const bool receive = receives(a) && receives(b);
  if (send && receive) {
    return MediaDirection::sendrecv;
  }
  if (send) {
    return MediaDirection::sendonly;
  }
  return receive ? MediaDirection::recvonly : MediaDirection::inactive;
}

// The profile_idc byte, as two lower-case hex digits; empty when none is named.
std::string profile_of(const std::string& profile_level_id) {
  if (profile_level_id.size() != 6) {
    return {};
  }
  return base::ascii_lower(std::string_view(profile_level_id).substr(0, 2));
}

// Our own side of a section: fresh SSRCs for a section we may send on.
VideoSection own_section(const VideoOptions& options, MediaDirection direction) {
  VideoSection v;
  v.direction = direction;
  v.codecs = options.codecs;
  v.mid_extension_id = 1;
  v.transport_cc_id = 3;
  v.nack = v.pli = v.fir = true;
  v.ssrc = random_ssrc();
  const bool rtx = std::any_of(v.codecs.begin(), v.codecs.end(),
                               [](const VideoCodec& c) { return c.rtx_payload_type.has_value(); });
  if (rtx) {
    v.rtx_ssrc = random_ssrc();
  }
  v.cname = options.cname.empty() ? random_cname() : options.cname;
  return v;
}

}  // namespace

base::Result<std::string> PeerConnection::add_video(MediaDirection direction) {
  if (closed_) {
    return error(errors::kClosed);
  }
  if (signaling_ == Signaling::done) {
    return error(errors::kWrongState, "the exchange is complete");
  }
  const VideoOptions options = config_.video.value_or(VideoOptions{});
  if (!local_video_) {
    local_video_ = own_section(options, direction);
  }
  local_video_->direction = direction;
  return local_video_->mid;
}

std::optional<VideoSection> PeerConnection::answer_video(const VideoSection& remote) const {
  if (!config_.video) {
    return std::nullopt;
  }
  VideoSection v =
      own_section(*config_.video, narrow(config_.video->direction, reverse(remote.direction)));
  v.mid = remote.mid;
  v.mid_extension_id = remote.mid_extension_id;
  v.transport_cc_id = remote.transport_cc_id;
  v.nack = remote.nack;
  v.pli = remote.pli;
  v.fir = remote.fir;
  // The offer's payload types, for each of its formats whose profile we also offer.
  v.codecs.clear();
  for (const VideoCodec& theirs : remote.codecs) {
    const auto ours = std::find_if(
        config_.video->codecs.begin(), config_.video->codecs.end(), [&](const VideoCodec& c) {
          return profile_of(c.profile_level_id) == profile_of(theirs.profile_level_id);
        });
    if (ours == config_.video->codecs.end()) {
      continue;
    }
    VideoCodec c = theirs;
    if (!ours->rtx_payload_type) {
      c.rtx_payload_type.reset();
    }
    v.codecs.push_back(std::move(c));
  }
  if (v.codecs.empty()) {
    return std::nullopt;
  }
  if (std::none_of(v.codecs.begin(), v.codecs.end(),
                   [](const VideoCodec& c) { return c.rtx_payload_type.has_value(); })) {
    v.rtx_ssrc.reset();
  }
  return v;
}

void PeerConnection::negotiate_video(const std::optional<VideoSection>& remote) {
  if (!local_video_ || !remote || remote->mid != local_video_->mid) {
    local_video_.reset();
    return;
  }
  VideoSection& local = *local_video_;
  std::vector<VideoCodec> agreed;
  for (const VideoCodec& theirs : remote->codecs) {
    const auto ours = std::find_if(local.codecs.begin(), local.codecs.end(), [&](const auto& c) {
      return c.payload_type == theirs.payload_type;
    });
    if (ours == local.codecs.end()) {
      continue;
    }
    VideoCodec c = *ours;
    if (c.rtx_payload_type != theirs.rtx_payload_type) {
      c.rtx_payload_type.reset();
    }
    agreed.push_back(std::move(c));
  }
  if (agreed.empty()) {
    local_video_.reset();
    return;
  }
  local.codecs = std::move(agreed);
  local.direction = narrow(local.direction, reverse(remote->direction));
  // Header extensions and feedback count only when both name them, with the same id.
  if (local.mid_extension_id != remote->mid_extension_id) {
    local.mid_extension_id.reset();
  }
  if (local.transport_cc_id != remote->transport_cc_id) {
    local.transport_cc_id.reset();
  }
  local.nack = local.nack && remote->nack;
  local.pli = local.pli && remote->pli;
  local.fir = local.fir && remote->fir;
  if (!local.codecs.front().rtx_payload_type) {
    local.rtx_ssrc.reset();
  }
  remote_video_ssrc_ = remote->ssrc;
  video_ = MediaAdded{local.mid, local.direction, local.codecs};
  events_.push_back(*video_);
}

void PeerConnection::start_video(const dtls::KeyingMaterial& km) {
  if (!video_ || track_ || !config_.crypto->srtp) {
    return;
  }
  const VideoSection& local = *local_video_;
  const srtp::Profile profile = srtp::from_dtls(km.profile);
  auto keys = srtp::split_exported_keys(profile, km.material.view(), *dtls_client_);
  if (!keys) {
    fail(keys.error().code, "SRTP keys: " + keys.error().detail);
    return;
  }
  rtp::VideoTrackConfig config;
  config.ssrc = *local.ssrc;
  const VideoCodec& first = local.codecs.front();
  config.payload_type = first.payload_type;
  if (first.rtx_payload_type && local.rtx_ssrc) {
    config.rtx_ssrc = local.rtx_ssrc;
    config.rtx_payload_type = first.rtx_payload_type;
  }
  config.cname = local.cname;
  config.remote_ssrc = remote_video_ssrc_;
  for (const VideoCodec& c : local.codecs) {
    config.remote_payload_types[c.payload_type] = c.payload_type;
    if (c.rtx_payload_type) {
      config.remote_payload_types[*c.rtx_payload_type] = c.payload_type;
    }
  }
  config.transport_cc_id = local.transport_cc_id;
  config.mid_id = local.mid_extension_id;
  config.mid = local.mid;
  config.nack = local.nack;
  config.pli = local.pli;
  config.fir = local.fir;
  config.max_packet_size = config_.video ? config_.video->max_packet_size : 1200;
  auto track = rtp::VideoTrack::create(*config_.crypto, profile, *keys, std::move(config));
  if (!track) {
    fail(track.error().code, "video track: " + track.error().detail);
    return;
  }
  track_ = std::make_unique<rtp::VideoTrack>(std::move(*track));
}

void PeerConnection::handle_media(base::ByteView bytes, Instant now) {
  if (!track_) {
    return;  // before the keys, or no video negotiated: nothing can read it
  }
  // A bad packet only costs itself; the track stays usable.
  if (rtp::looks_like_rtcp(bytes)) {
    (void)track_->handle_rtcp(bytes, now);
  } else {
    (void)track_->handle_rtp(bytes, now);
  }
}

bool PeerConnection::drain_video() {
  if (!track_) {
    return false;
  }
  bool moved = false;
  while (auto datagram = track_->poll_transmit()) {
    moved = true;
    if (agent_) {
      if (auto transmit = agent_->make_transmit(*datagram)) {
        transmits_.push_back(std::move(*transmit));
      }
    }
  }
  while (auto event = track_->poll_event()) {
    moved = true;
    if (auto* unit = std::get_if<rtp::AccessUnitEvent>(&*event)) {
      events_.push_back(VideoFrame{video_->mid, std::move(unit->annex_b), unit->rtp_timestamp,
                                   unit->keyframe, unit->continuous});
    } else if (auto* request = std::get_if<rtp::KeyframeRequestEvent>(&*event)) {
      events_.push_back(KeyframeRequested{video_->mid, request->fir});
    } else if (auto* estimate = std::get_if<rtp::BitrateEstimateEvent>(&*event)) {
      events_.push_back(EgressBitrate{estimate->bps});
    }
  }
  return moved;
}

bool PeerConnection::video_can_send() const {
  return track_ && dtls_connected_ && !closed_ && video_ && sends(video_->direction);
}

bool PeerConnection::keyframe_request_possible(bool fir) const {
  if (!track_ || !dtls_connected_ || closed_ || !local_video_) {
    return false;
  }
  return fir ? local_video_->fir : local_video_->pli;
}

base::Status PeerConnection::send_video(base::ByteView annex_b, std::uint32_t rtp_timestamp,
                                        Instant now, std::optional<std::uint8_t> payload_type) {
  if (closed_) {
    return error(errors::kClosed);
  }
  if (!video_can_send()) {
    return error(errors::kVideoNotReady);
  }
  if (payload_type && *payload_type != track_->send_payload_type()) {
    const auto& codecs = video_->codecs;
    const auto codec = std::find_if(codecs.begin(), codecs.end(), [&](const VideoCodec& c) {
      return c.payload_type == *payload_type;
    });
    if (codec == codecs.end()) {
      return error(errors::kVideoNotReady, "payload type " + std::to_string(*payload_type));
    }
    track_->set_send_payload_type(codec->payload_type, codec->rtx_payload_type);
  }
  last_now_ = now;
  auto sent = track_->send_access_unit(annex_b, rtp_timestamp, now);
  drain_video();
  return sent;
}

base::Status PeerConnection::request_keyframe(Instant now) {
  if (closed_) {
    return error(errors::kClosed);
  }
  if (!track_ || !dtls_connected_) {
    return error(errors::kVideoNotReady);
  }
  last_now_ = now;
  auto asked = track_->request_keyframe(now);
  drain_video();
  return asked;
}

std::optional<rtp::TrackStats> PeerConnection::video_stats() const {
  if (!track_) {
    return std::nullopt;
  }
  return track_->stats();
}

std::optional<double> PeerConnection::egress_bandwidth_bps() const {
  if (!track_) {
    return std::nullopt;
  }
  return track_->bandwidth_estimate_bps();
}

}  // namespace webrtc::peer

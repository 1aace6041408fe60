#pragma once
// One H.264 video track over SRTP: the sending half (packetisation, retransmission history
// serving NACKs over RTX (RFC 4588) or plain resends, transport-wide sequence numbers, a
// bandwidth estimate from the peer's feedback) and the receiving half (NACKs for holes, PLI or
// FIR when an access unit is lost, complete access units with a keyframe flag, transport-wide
// feedback, receiver reports).
//
// Sans-IO: no sockets, threads or clock reads. The owner (the peer connection) feeds it
// demultiplexed SRTP/SRTCP datagrams and timeouts and drains transmits and events after every
// call. One thread at a time.
//
//   auto track = VideoTrack::create(provider, profile, keys, config);
//   track->send_access_unit(annex_b, rtp_time, now);
//   while (auto d = track->poll_transmit()) socket.send(*d);
//   track->handle_rtp(datagram, now);          // or handle_rtcp for RTCP (RFC 5761 demux)
//   while (auto e = track->poll_event()) ...;  // AccessUnitEvent, KeyframeRequestEvent, ...
//   if (auto t = track->poll_timeout()) ... later: track->handle_timeout(*t);

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/rtp/bandwidth_estimator.hpp"
#include "platform/webrtc/rtp/instant.hpp"
#include "platform/webrtc/rtp/packet.hpp"
#include "platform/webrtc/rtp/receive_buffer.hpp"
#include "platform/webrtc/rtp/rtcp.hpp"
#include "platform/webrtc/srtp/context.hpp"

namespace webrtc::rtp {

struct VideoTrackConfig {
  // Sending. Payload types come from the negotiated video section.
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 108;
  std::optional<std::uint32_t> rtx_ssrc;         // both set: NACKs are served over RTX
  std::optional<std::uint8_t> rtx_payload_type;  // with "a=fmtp:<rtx> apt=<payload_type>"
  std::string cname;
  // Receiving. The remote media SSRC is learnt from the first media packet when unset.
  std::optional<std::uint32_t> remote_ssrc;
  std::map<std::uint8_t, std::uint8_t> remote_payload_types;  // H.264 pt -> itself, rtx pt -> apt
  // Negotiated extensions (extmap ids) and feedback (rtcp-fb).
  std::optional<std::uint8_t> transport_cc_id;
  std::optional<std::uint8_t> mid_id;
  std::string mid;
  bool nack = true;
  bool pli = true;
  bool fir = true;
  std::size_t max_packet_size = 1200;  // RTP packet before SRTP adds its tag
  std::size_t history_packets = 1024;  // sent packets kept for retransmission
  std::size_t max_transmits = 8192;    // queued datagrams before sends fail
  std::size_t max_events = 1024;       // undrained events kept; the oldest go first
  Duration report_interval = std::chrono::seconds(1);
  Duration feedback_interval = std::chrono::milliseconds(100);
  Duration keyframe_request_interval = std::chrono::milliseconds(500);
  BandwidthLimits bandwidth;
  ReceiveBufferConfig receive;
};

struct AccessUnitEvent {
  base::Bytes annex_b;  // NAL units with 4-byte start codes
  std::uint32_t rtp_timestamp = 0;
  bool keyframe = false;
  bool continuous = false;  // false: frames were lost just before this one
};
struct KeyframeRequestEvent {  // the peer asked us for a keyframe
  bool fir = false;
};
struct BitrateEstimateEvent {  // our egress estimate moved
  double bps = 0;
};
using TrackEvent = std::variant<AccessUnitEvent, KeyframeRequestEvent, BitrateEstimateEvent>;

struct TrackStats {
  std::uint64_t packets_sent = 0;
  std::uint64_t retransmissions = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t nacks_sent = 0;
  std::uint64_t keyframe_requests_sent = 0;
  std::uint64_t frames_lost = 0;
  std::uint64_t events_dropped = 0;
};

class VideoTrack {
 public:
  // Fails "srtp_bad_key" for keys that do not fit the profile, "rtp_bad_packet" for an RTX
  // setting without both SSRC and payload type or a packet size below 200 bytes.
  [[nodiscard]] static base::Result<VideoTrack> create(const crypto::CryptoProvider& provider,
                                                       srtp::Profile profile,
                                                       const srtp::DirectionalKeys& keys,
                                                       VideoTrackConfig config);

  // Packetises one access unit (Annex B) at `rtp_timestamp` (90 kHz) and queues its SRTP
  // packets. Fails "h264_bad_access_unit", "rtp_too_large", "rtp_send_queue_full" or an SRTP
  // error; nothing is queued then.
  [[nodiscard]] base::Status send_access_unit(base::ByteView annex_b, std::uint32_t rtp_timestamp,
                                              Instant now);
  // Moves later access units to another negotiated H.264 payload type (and its RTX type, when
  // RTX is in use), e.g. when the stream's profile changes.
  void set_send_payload_type(std::uint8_t payload_type,
                             std::optional<std::uint8_t> rtx_payload_type) {
    config_.payload_type = payload_type;
    if (config_.rtx_ssrc && rtx_payload_type) {
      config_.rtx_payload_type = rtx_payload_type;
    }
  }
  std::uint8_t send_payload_type() const { return config_.payload_type; }

  // Asks the peer for a keyframe: PLI if negotiated, else FIR. Fails
  // "rtp_keyframe_request_unavailable" when neither is, or before any media arrived.
  [[nodiscard]] base::Status request_keyframe(Instant now);

  // One SRTP datagram. Errors are the SRTP codes or the parse codes; the packet is dropped and
  // the track stays usable.
  [[nodiscard]] base::Status handle_rtp(base::ByteView datagram, Instant now);
  // One SRTCP datagram, same error handling.
  [[nodiscard]] base::Status handle_rtcp(base::ByteView datagram, Instant now);

  std::optional<base::Bytes> poll_transmit();
  std::optional<TrackEvent> poll_event();
  // When handle_timeout wants to run next.
  std::optional<Instant> poll_timeout() const;
  void handle_timeout(Instant now);

  // The egress estimate: from transport-wide feedback when negotiated, else the peer's REMB,
  // else the configured start value.
  double bandwidth_estimate_bps() const {
    if (!config_.transport_cc_id && remb_bps_ > 0)
      return remb_bps_;
    return estimator_.estimate_bps();
  }
  const TrackStats& stats() const { return stats_; }

 private:
  struct Sent {
    RtpPacket packet;  // as first sent, for RTX
    base::Bytes wire;  // as first protected, for resends without RTX
  };
  struct SentTwcc {
    Instant at;
    std::size_t size;
  };

  VideoTrack(srtp::Session session, VideoTrackConfig config);

  srtp::Session session_;
  VideoTrackConfig config_;
  BandwidthEstimator estimator_;
  ReceiveBuffer buffer_;
  TrackStats stats_;
  std::deque<base::Bytes> transmits_;
  std::deque<TrackEvent> events_;

  // Sending state.
  std::uint16_t next_seq_;
  std::uint16_t next_rtx_seq_;
  std::map<std::uint16_t, Sent> history_;
  std::deque<std::uint16_t> history_order_;
  std::map<std::int64_t, SentTwcc> twcc_sent_;
  std::int64_t twcc_sent_ext_ = 0;
  std::optional<std::int64_t> last_reference_us_;
  std::uint32_t last_rtp_timestamp_ = 0;
  std::uint32_t octets_sent_ = 0;
  double remb_bps_ = 0;

  // Receiving state.
  std::map<std::int64_t, Instant> twcc_arrivals_;  // transport seq (unwrapped) -> arrival
  std::optional<std::int64_t> twcc_highest_;
  std::uint8_t feedback_count_ = 0;
  std::uint8_t fir_sequence_ = 0;
  std::optional<Instant> last_keyframe_request_;
  bool keyframe_wanted_ = false;
  std::optional<std::uint16_t> remote_base_seq_;
  std::uint32_t remote_max_ext_seq_ = 0;

  std::optional<Instant> next_report_;
  std::optional<Instant> next_feedback_;

  [[nodiscard]] base::Status queue(base::Result<base::Bytes> wire);
  void push_event(TrackEvent event);
  [[nodiscard]] base::Status send_rtcp(std::vector<RtcpPacket> packets);
  void add_extensions(RtpPacket& packet, Instant now, std::size_t payload_size);
  void remember(RtpPacket packet, base::Bytes wire);
  void retransmit(const std::vector<std::uint16_t>& lost, Instant now);
  void on_transport_feedback(const TransportFeedback& fb, Instant now);
  void on_remb(const Remb& remb);
  void on_media(RtpPacket packet, Instant now);
  void record_arrival(const RtpPacket& packet, Instant now);
  void deliver_frames(Instant now);
  void maybe_request_keyframe(Instant now);
  void send_feedback(Instant now);
  void send_report(Instant now);
  std::uint32_t feedback_ssrc() const;
};

}  // namespace webrtc::rtp

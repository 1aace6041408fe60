#pragma once
// What a peer connection reports to its owner, in the order it happened.

#include <optional>
#include <string>
#include <variant>

#include "platform/base/bytes.hpp"
#include "platform/webrtc/ice/agent.hpp"
#include "platform/webrtc/peer/description.hpp"
#include "platform/webrtc/rtp/video_track.hpp"
#include "platform/webrtc/sctp/channel.hpp"
#include "platform/webrtc/sctp/events.hpp"

namespace webrtc::peer {

using ChannelId = sctp::ChannelId;

struct IceStateChanged {
  ice::ConnectionState state;
};

// The pair ICE sends on changed; the candidates carry their types.
struct SelectedPairChanged {
  ice::Candidate local;
  ice::Candidate remote;
};

// The DTLS handshake finished and the peer's certificate matched its SDP fingerprint.
struct DtlsConnected {
  std::string remote_fingerprint;  // "sha-256 AA:BB:..."
};

// Channel events as the SCTP layer reports them; ids are those create_channel returned.
using sctp::ChannelClosed;
using sctp::ChannelMessage;
using sctp::ChannelOpened;

// Every statistics interval while ICE runs.
struct Statistics {
  std::optional<ice::SelectedPair> selected_pair;
  ice::ConnectionState ice_state = ice::ConnectionState::new_state;
  bool dtls_connected = false;
  // With a video track: our egress estimate and the track's counters.
  std::optional<double> egress_bandwidth_bps;
  std::optional<rtp::TrackStats> video;
};

// Both descriptions agree on a video section; `direction` is ours, `codecs` those both
// sides accept, in the answer's order. Comes once, when the remote description is applied.
struct MediaAdded {
  std::string mid;
  MediaDirection direction = MediaDirection::inactive;
  std::vector<VideoCodec> codecs;
};

// One whole received access unit (Annex B, 4-byte start codes).
struct VideoFrame {
  std::string mid;
  base::Bytes annex_b;
  std::uint32_t rtp_timestamp = 0;
  bool keyframe = false;
  bool continuous = false;  // false: frames were lost just before this one
};

// The peer asked for a keyframe (PLI, or FIR when `fir`).
struct KeyframeRequested {
  std::string mid;
  bool fir = false;
};

// Our egress bandwidth estimate moved.
struct EgressBitrate {
  double bps = 0;
};

// A fatal error: the connection is closed and sends nothing more once its transmits are
// drained. `code` is "dtls_fingerprint_mismatch" (the detail then contains "fingerprint"),
// "ice_failed", or another code of the DTLS layer.
struct Failed {
  std::string code;
  std::string detail;
};

// The connection has closed (after close(), the peer's SCTP shutdown or a failure); `reason`
// is "closed", an SCTP association end reason, or the failure code.
struct Closed {
  std::string reason;
};

using Event = std::variant<IceStateChanged, SelectedPairChanged, DtlsConnected, ChannelOpened,
                           ChannelMessage, ChannelClosed, Statistics, Failed, Closed, MediaAdded,
                           VideoFrame, KeyframeRequested, EgressBitrate>;

}  // namespace webrtc::peer

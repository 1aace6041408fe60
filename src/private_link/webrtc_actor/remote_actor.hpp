#pragma once
// The remote-desktop part of a session actor: the attached host or viewer handler, control
// frames that arrive before it is attached, the pointer channel, the H.264 track (outgoing
// frames, incoming frames gated on keyframes, throttled keyframe requests) and the statistics
// it is told. Owned and called only by the session actor task; handler calls run there, one at
// a time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/peer/peer_connection.hpp"
#include "src/remote_desktop/session_state.hpp"
#include "src/remote_desktop/types.hpp"

namespace quillmere::private_link::webrtc_actor {

inline constexpr std::string_view kPointerLabel = "quillmere-pointer";
inline constexpr std::size_t kMaxEarlyControl = 32;
inline constexpr std::size_t kMaxEarlyControlBytes = 65536;
inline constexpr std::chrono::milliseconds kKeyframeRequestInterval{500};

// The payload type for outgoing video: among the negotiated H.264 formats in the stack's order,
// the first whose profile_idc matches the stream's SPS, else the first. None without any.
std::optional<std::uint8_t> h264_pt(const std::vector<webrtc::peer::VideoCodec>& codecs,
                                    std::optional<std::uint8_t> sps_profile);
// 90 kHz RTP time of a microsecond timestamp, rounded to nearest; and back.
std::uint32_t rtp_time_of(std::uint64_t timestamp_us);
std::uint64_t timestamp_us_of(std::uint32_t rtp_time);
// An egress estimate in bit/s as kbit/s, clamped to 500..20,000.
std::uint32_t bandwidth_kbps_of(double bps);

class RemoteActor {
 public:
  explicit RemoteActor(std::shared_ptr<remote_desktop::RemoteState> state);

  // Adds the pointer channel (unordered, never retransmitted) and a receive-only video section
  // before the offer. Errors: those of PeerConnection::create_channel and add_video.
  [[nodiscard]] base::Status add_tracks(webrtc::peer::PeerConnection& rtc);

  // Replaces the handler and replays the early control frames; a close reason when one of
  // them ends the session (the rest are discarded).
  std::optional<std::string> attach(remote_desktop::RemoteRole role,
                                    std::shared_ptr<remote_desktop::RemoteSessionHandler> handler);

  // A remote frame from the business channel. Close reasons: "early_control_overflow" (a 33rd
  // frame, or one over 64 KiB, while unattached) and the reason of an End control.
  std::optional<std::string> receive_control(std::string_view text);
  // One pointer-channel message; only a host takes them, stale sequences are ignored.
  void receive_pointer(base::ByteView message);

  // "session_closed", "not_authenticated", "video_not_ready" (no sending track or H.264
  // format yet) or "video_write_failed".
  [[nodiscard]] base::Status send_video(webrtc::peer::PeerConnection& rtc,
                                        const remote_desktop::EncodedFrame& frame);
  // The stack's media events: MediaAdded, VideoFrame, KeyframeRequested, EgressBitrate.
  void media_event(webrtc::peer::PeerConnection& rtc, webrtc::peer::Event& event);
  void request_keyframe();
  // Whether a keyframe request went out (output may be pending).
  bool flush_keyframe_request(webrtc::peer::PeerConnection& rtc);
  // Writes the newest pending pointer position when a flush was asked for; true when written.
  bool flush_pointer(webrtc::peer::PeerConnection& rtc);
  void stats(const webrtc::peer::Statistics& stats, bool relayed);
  // Ends the remote-desktop part for good; the handler learns the reason.
  void close(const std::string& reason);

  // The session lost its authentication: start over as if nothing had arrived.
  void reset();
  // The viewer switched displays: show nothing until the new display's first keyframe.
  void display_switch();

  std::optional<webrtc::peer::ChannelId> pointer_channel;
  bool pointer_dirty = false;

 private:
  enum class Role { unattached, host, viewer };

  bool gate_open() const;
  void on_frame(webrtc::peer::VideoFrame& frame);

  std::shared_ptr<remote_desktop::RemoteState> state_;
  Role role_ = Role::unattached;
  std::shared_ptr<remote_desktop::RemoteSessionHandler> handler_;
  std::deque<std::string> early_control_;
  std::optional<std::uint32_t> last_pointer_seq_;
  std::uint32_t pointer_seq_ = 0;
  std::optional<std::uint32_t> bandwidth_kbps_;
  bool awaiting_keyframe_ = true;
  bool keyframe_wanted_ = false;
  std::uint32_t picture_width_ = 0;
  std::uint32_t picture_height_ = 0;
  std::optional<std::string> video_mid_;
  std::optional<std::uint8_t> sps_profile_;
  std::optional<std::chrono::steady_clock::time_point> last_keyframe_request_;
  bool video_seen_ = false;
};

}  // namespace quillmere::private_link::webrtc_actor

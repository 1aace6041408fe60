#pragma once
// Error codes of the RTP/RTCP layer. The detail text beside a code is for people only.
//
//   "rtp_too_short"       the bytes end before a header, list or payload they announce
//   "rtp_bad_version"     the version field is not 2
//   "rtp_bad_packet"      a field is out of range (padding, extension profile, lengths)
//   "rtp_too_large"       a packet or element would exceed its size limit
//   "rtcp_too_short"      an RTCP packet ends before its fields or its length word says
//   "rtcp_bad_packet"     a field or length of an RTCP packet is inconsistent
//   "h264_bad_payload"    an RTP payload that is not single NAL, STAP-A or FU-A, or is malformed
//   "h264_bad_access_unit" an access unit without NAL units, or one too large to send
//   "rtp_send_queue_full" a video track holds max_transmits datagrams: drain poll_transmit
//   "rtp_keyframe_request_unavailable" neither PLI nor FIR was negotiated, or no media yet

#include <string_view>

namespace webrtc::rtp::errors {

inline constexpr std::string_view kTooShort = "rtp_too_short";
inline constexpr std::string_view kBadVersion = "rtp_bad_version";
inline constexpr std::string_view kBadPacket = "rtp_bad_packet";
inline constexpr std::string_view kTooLarge = "rtp_too_large";
inline constexpr std::string_view kRtcpTooShort = "rtcp_too_short";
inline constexpr std::string_view kRtcpBadPacket = "rtcp_bad_packet";
inline constexpr std::string_view kH264BadPayload = "h264_bad_payload";
inline constexpr std::string_view kH264BadAccessUnit = "h264_bad_access_unit";
inline constexpr std::string_view kSendQueueFull = "rtp_send_queue_full";
inline constexpr std::string_view kKeyframeRequestUnavailable = "rtp_keyframe_request_unavailable";

}  // namespace webrtc::rtp::errors

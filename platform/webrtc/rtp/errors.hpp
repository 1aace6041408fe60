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

#include "platform/base/error.hpp"

namespace webrtc::rtp::errors {

inline constexpr base::ErrorCode kTooShort{"rtp_too_short"};
inline constexpr base::ErrorCode kBadVersion{"rtp_bad_version"};
inline constexpr base::ErrorCode kBadPacket{"rtp_bad_packet"};
inline constexpr base::ErrorCode kTooLarge{"rtp_too_large"};
inline constexpr base::ErrorCode kRtcpTooShort{"rtcp_too_short"};
inline constexpr base::ErrorCode kRtcpBadPacket{"rtcp_bad_packet"};
inline constexpr base::ErrorCode kH264BadPayload{"h264_bad_payload"};
inline constexpr base::ErrorCode kH264BadAccessUnit{"h264_bad_access_unit"};
inline constexpr base::ErrorCode kSendQueueFull{"rtp_send_queue_full"};
inline constexpr base::ErrorCode kKeyframeRequestUnavailable{"rtp_keyframe_request_unavailable"};

}  // namespace webrtc::rtp::errors

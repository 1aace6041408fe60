#pragma once
// Error codes of the SRTP layer. The detail text beside a code is for people only.
//
//   "srtp_bad_key"           master key or salt has the wrong length for the profile
//   "srtp_bad_packet"        not an RTP/RTCP packet we can protect or unprotect (version, lengths)
//   "srtp_too_short"         shorter than its header plus the authentication tag or trailer
//   "srtp_auth_failed"       the tag does not match; the packet is dropped, nothing changes
//   "srtp_replay"            the index was seen before or is older than the replay window
//   "srtp_index_exhausted"   2^48 RTP or 2^31 RTCP packets protected under one key (RFC 3711 §9.2)
//   "srtp_too_many_streams"  more SSRCs than the context keeps state for
//   "srtp_crypto_failed"     the crypto provider refused an operation

#include <string_view>

#include "platform/base/error.hpp"

namespace webrtc::srtp::errors {

inline constexpr base::ErrorCode kBadKey{"srtp_bad_key"};
inline constexpr base::ErrorCode kBadPacket{"srtp_bad_packet"};
inline constexpr base::ErrorCode kTooShort{"srtp_too_short"};
inline constexpr base::ErrorCode kAuthFailed{"srtp_auth_failed"};
inline constexpr base::ErrorCode kReplay{"srtp_replay"};
inline constexpr base::ErrorCode kIndexExhausted{"srtp_index_exhausted"};
inline constexpr base::ErrorCode kTooManyStreams{"srtp_too_many_streams"};
inline constexpr base::ErrorCode kCryptoFailed{"srtp_crypto_failed"};

}  // namespace webrtc::srtp::errors

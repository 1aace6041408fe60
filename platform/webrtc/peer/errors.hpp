#pragma once
// Error codes of the peer connection. The detail beside a code is for people only; codes of
// the layers below (ice_*, dtls_*, sctp_*, crypto_error) pass through unchanged.
//
//   "peer_invalid_config"      no crypto provider or DTLS provider, or no certificate
//   "peer_wrong_state"         an SDP step out of order (answer before offer, a second offer
//                              after the exchange, ...)
//   "peer_closed"              the connection was closed
//   "sdp_invalid"              the remote description lacks or garbles what the data path needs
//                              (m=application, ICE credentials, a candidate line, ...)
//   "sdp_missing_fingerprint"  no usable "sha-256" fingerprint in the remote description
//   "sdp_setup_conflict"       the remote setup role does not fit the description's type
//   "sdp_unsupported_port"     the remote sctp-port differs from the one we talk to
//   "ice_failed"               (event) every candidate pair failed or consent expired
//   "peer_video_not_ready"     no negotiated video track we may send on (or receive from) yet

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace webrtc::peer::errors {

inline constexpr base::ErrorCode kInvalidConfig{"peer_invalid_config"};
inline constexpr base::ErrorCode kWrongState{"peer_wrong_state"};
inline constexpr base::ErrorCode kClosed{"peer_closed"};
inline constexpr base::ErrorCode kSdpInvalid{"sdp_invalid"};
inline constexpr base::ErrorCode kSdpMissingFingerprint{"sdp_missing_fingerprint"};
inline constexpr base::ErrorCode kSdpSetupConflict{"sdp_setup_conflict"};
inline constexpr base::ErrorCode kSdpUnsupportedPort{"sdp_unsupported_port"};
inline constexpr base::ErrorCode kIceFailed{"ice_failed"};
inline constexpr base::ErrorCode kVideoNotReady{"peer_video_not_ready"};

inline tl::unexpected<base::Error> error(base::ErrorCode code, std::string detail = {}) {
  return base::fail(code, std::move(detail));
}

}  // namespace webrtc::peer::errors

#pragma once
// Error codes of the DTLS endpoint. The detail text beside a code is for people only.
//
//   "dtls_config_invalid"        a setting is out of range (MTU below 64, empty SRTP list, ...)
//   "dtls_version_unsupported"   DTLS 1.3 was asked for; the OpenSSL 3.0 backend speaks only 1.2
//   "dtls_bad_certificate"       our certificate DER does not parse
//   "dtls_bad_private_key"       our PKCS#8 key does not parse or does not match the certificate
//   "dtls_backend_failed"        OpenSSL refused to build a context or an endpoint
//   "dtls_role_not_set"          a datagram or send before `set_active`
//   "dtls_role_already_set"      `set_active` called a second time with the other role
//   "dtls_datagram_too_large"    an incoming datagram is larger than any DTLS record; dropped,
//                                the endpoint stays usable
//   "dtls_buffer_too_small"      the caller's buffer cannot take the next output; nothing lost
//   "dtls_not_connected"         application data before the handshake has finished
//   "dtls_record_too_large"      application data larger than one record at the current MTU
//   "dtls_send_queue_full"       too many datagrams wait to be polled; poll, then send again
//   "dtls_record_limit"          the AEAD record limit for the key was reached
//   "dtls_closed"                the endpoint is closing or closed
//   "dtls_fingerprint_mismatch"  the peer's certificate does not match the remote fingerprint
//                                (the detail always contains the word "fingerprint")
//   "dtls_handshake_timeout"     no progress within the retransmission or handshake limits
//   "dtls_handshake_failed"      the peer or OpenSSL aborted the handshake (alert, bad message)
//   "dtls_protocol_error"        a fatal error after the handshake

#include <string_view>

#include "platform/base/error.hpp"

namespace webrtc::dtls::errors {

inline constexpr base::ErrorCode kConfigInvalid{"dtls_config_invalid"};
inline constexpr base::ErrorCode kVersionUnsupported{"dtls_version_unsupported"};
inline constexpr base::ErrorCode kBadCertificate{"dtls_bad_certificate"};
inline constexpr base::ErrorCode kBadPrivateKey{"dtls_bad_private_key"};
inline constexpr base::ErrorCode kBackendFailed{"dtls_backend_failed"};
inline constexpr base::ErrorCode kRoleNotSet{"dtls_role_not_set"};
inline constexpr base::ErrorCode kRoleAlreadySet{"dtls_role_already_set"};
inline constexpr base::ErrorCode kDatagramTooLarge{"dtls_datagram_too_large"};
inline constexpr base::ErrorCode kBufferTooSmall{"dtls_buffer_too_small"};
inline constexpr base::ErrorCode kNotConnected{"dtls_not_connected"};
inline constexpr base::ErrorCode kRecordTooLarge{"dtls_record_too_large"};
inline constexpr base::ErrorCode kSendQueueFull{"dtls_send_queue_full"};
inline constexpr base::ErrorCode kRecordLimit{"dtls_record_limit"};
inline constexpr base::ErrorCode kClosed{"dtls_closed"};
inline constexpr base::ErrorCode kFingerprintMismatch{"dtls_fingerprint_mismatch"};
inline constexpr base::ErrorCode kHandshakeTimeout{"dtls_handshake_timeout"};
inline constexpr base::ErrorCode kHandshakeFailed{"dtls_handshake_failed"};
inline constexpr base::ErrorCode kProtocolError{"dtls_protocol_error"};

}  // namespace webrtc::dtls::errors

#pragma once
// Error codes of the ICE agent and the candidate attribute codec.

#include "platform/base/error.hpp"

namespace webrtc::ice::errors {

// A candidate attribute longer than the parser's limit.
inline constexpr base::ErrorCode kCandidateTooLong{"ice_candidate_too_long"};
// A candidate attribute that ends before its mandatory fields.
inline constexpr base::ErrorCode kCandidateTooShort{"ice_candidate_too_short"};
// A field of a candidate attribute that the RFC 8839 grammar does not allow.
inline constexpr base::ErrorCode kCandidateBadField{"ice_candidate_bad_field"};
// A candidate whose address is a host name (for example an mDNS name); only IP literals pair.
inline constexpr base::ErrorCode kCandidateUnresolved{"ice_candidate_unresolved"};
// A candidate the agent cannot use: not UDP, not component 1, or a local one without a base.
inline constexpr base::ErrorCode kCandidateUnsupported{"ice_candidate_unsupported"};
// The agent already holds as many candidates as its limit allows.
inline constexpr base::ErrorCode kCandidateLimit{"ice_candidate_limit"};
// No selected pair, or consent to send has expired (RFC 7675).
inline constexpr base::ErrorCode kNotConnected{"ice_not_connected"};
// The secure random source failed (credentials).
inline constexpr base::ErrorCode kRandomFailed{"ice_random_failed"};

}  // namespace webrtc::ice::errors

#pragma once
// Error codes of the STUN codec. Each is the `code` of a base::Error; the detail says where.

#include "platform/base/error.hpp"

namespace webrtc::stun::errors {

// Fewer bytes than the 20-byte header, or than the header's length field announces.
inline constexpr base::ErrorCode kTooShort{"stun_too_short"};
// More bytes than the header's length field announces, or beyond the caller's size limit.
inline constexpr base::ErrorCode kTooLong{"stun_too_long"};
// A byte that cannot be STUN: leading bits set, wrong magic cookie, length not a multiple of
// four, an attribute running past the end, or a malformed attribute value.
inline constexpr base::ErrorCode kBadMessage{"stun_bad_message"};
// More attributes than the caller's limit allows.
inline constexpr base::ErrorCode kTooManyAttributes{"stun_too_many_attributes"};
// The password algorithm number is neither MD5 (1) nor SHA-256 (2).
inline constexpr base::ErrorCode kUnknownPasswordAlgorithm{"stun_unknown_password_algorithm"};
// The secure random source failed (transaction ids).
inline constexpr base::ErrorCode kRandomFailed{"stun_random_failed"};

}  // namespace webrtc::stun::errors

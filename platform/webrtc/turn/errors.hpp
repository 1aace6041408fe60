#pragma once
// Error codes of the TURN client protocol. They appear in `AllocationFailed` and as `code` of
// a base::Error.

#include "platform/base/error.hpp"

namespace webrtc::turn::errors {

// The server refused the allocation: a final error response, a second 401 (wrong
// credentials), too many stale nonces, or a challenge without usable REALM and NONCE.
inline constexpr base::ErrorCode kAllocationRejected{"turn_allocation_rejected"};
// No response after the last retransmission (or within the transaction time on a stream).
inline constexpr base::ErrorCode kTransactionTimeout{"turn_transaction_timeout"};
// A refresh was refused or the allocation expired without one.
inline constexpr base::ErrorCode kAllocationExpired{"turn_allocation_expired"};
// The byte stream from the server cannot be framed (bad leading bits, or beyond the buffer
// ceiling); the client is closed.
inline constexpr base::ErrorCode kStreamFraming{"turn_stream_framing"};
// ChannelData shorter than its header or its length field.
inline constexpr base::ErrorCode kBadChannelData{"turn_bad_channel_data"};
// The secure random source failed.
inline constexpr base::ErrorCode kRandomFailed{"turn_random_failed"};

}  // namespace webrtc::turn::errors

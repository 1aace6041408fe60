#pragma once
// The SDP form of a certificate fingerprint (RFC 8122 §5): "sha-256 " and 32 upper-case hex
// pairs joined by ":".

#include <string>
#include <string_view>

#include "platform/base/crypto.hpp"
#include "platform/base/error.hpp"

namespace webrtc::peer {

std::string format_sha256_fingerprint(const base::Sha256Digest& digest);

// Accepts the value of an a=fingerprint line: the hash name compared without regard to case
// (RFC 8122 §5), hex digits of either case. Fails with "sdp_missing_fingerprint" for another
// hash function and "sdp_invalid" for a malformed value.
[[nodiscard]] base::Result<base::Sha256Digest> parse_sha256_fingerprint(std::string_view value);

}  // namespace webrtc::peer

#pragma once
// The one text form in which DTLS certificate fingerprints are compared, stored and re-emitted:
// "sha-256 " followed by 32 upper-case hexadecimal pairs joined by ":".

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace quillmere::private_link {

// Normalises a fingerprint text. Pure; any thread. Errors:
//   "invalid_dtls_fingerprint"          no space, or not exactly 32 two-digit hex pieces
//   "unsupported_dtls_fingerprint_alg"  an algorithm other than sha-256 (any letter case)
// Idempotent: a canonical text comes back unchanged.
[[nodiscard]] base::Result<std::string> canonical_dtls_fingerprint(std::string_view text);

}  // namespace quillmere::private_link

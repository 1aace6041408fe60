#pragma once
// RFC 4648 Base64. Both decoders are strict: no white space, no line breaks, no stray padding,
// and the unused low bits of the last character must be zero (canonical encodings only).

#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace base {

// Standard alphabet with "=" padding (section 4). Never fails.
std::string base64_encode(ByteView bytes);

// Fails with "invalid_base64" on any non-canonical or malformed input.
[[nodiscard]] Result<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet without padding (section 5). Never fails.
std::string base64url_encode(ByteView bytes);

// Fails with "invalid_base64" on padding, a standard-alphabet character or non-canonical bits.
[[nodiscard]] Result<Bytes> base64url_decode(std::string_view text);

}  // namespace base

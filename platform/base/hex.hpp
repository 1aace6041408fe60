#pragma once
// Hexadecimal text forms of byte strings.

#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace base {

std::string hex_lower(ByteView bytes);
std::string hex_upper(ByteView bytes);

// Accepts either letter case; fails with "invalid_hex" on an odd length or a non-hex digit.
[[nodiscard]] Result<Bytes> hex_decode(std::string_view text);

}  // namespace base

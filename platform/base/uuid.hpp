#pragma once
// Version-4 UUIDs (RFC 9562) in the 36-character hyphenated text form.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace base {

using Uuid = std::array<std::uint8_t, 16>;

// Parses exactly the 8-4-4-4-12 hyphenated form, hexadecimal digits in either case; the
// simple, braced and URN forms fail with "invalid_uuid". Any version is accepted here.
[[nodiscard]] Result<Uuid> parse_uuid(std::string_view text);

// Lower-case hyphenated form.
std::string format_uuid(const Uuid& uuid);

// True for the hyphenated form whose version digit is 4; the variant bits are not checked.
bool is_valid_uuid_v4(std::string_view text);

// A new random version-4 UUID, lower-case; fails with "rng_unavailable".
[[nodiscard]] Result<std::string> generate_uuid_v4();

}  // namespace base

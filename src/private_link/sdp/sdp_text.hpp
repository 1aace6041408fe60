#pragma once
// Small text tools shared by the SDP readers: line and field splitting and bounded number
// parsing. Everything is ASCII-only and allocation-light; views point into the caller's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::private_link::sdp_text {

// Splits at every `sep`; adjacent separators give empty fields ("a  b" -> "a", "", "b").
std::vector<std::string_view> split_at(std::string_view text, char sep);

// Splits at runs of ASCII white space, dropping empty fields.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Lines ended by LF, with one CR before the LF removed. A final LF does not start another
// (empty) line, so "a\r\nb\r\n" gives "a", "b" and "a\r\n\r\n" gives "a", "".
std::vector<std::string_view> split_lines_lf(std::string_view text);

// Removes every trailing CR.
std::string_view strip_trailing_cr(std::string_view text);

bool is_digits(std::string_view text);
// ICE characters (RFC 8839 §5.4): ASCII letters, digits, "+" and "/".
bool is_ice_chars(std::string_view text);

// ASCII digits only (any count, leading zeros allowed) whose value is at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// 1 to `max_digits` digits; the first may be "0" only when `leading_zero` is true.
bool is_bounded_decimal(std::string_view text, std::size_t max_digits, bool leading_zero,
                        std::uint64_t min, std::uint64_t max);

}  // namespace quillmere::private_link::sdp_text

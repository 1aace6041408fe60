#pragma once
// ASCII-only text helpers for protocol tokens. Only A-Z fold and only the six C white-space
// characters count as space; every other byte, those of multi-byte UTF-8 characters included,
// passes through unchanged, so the result never depends on the process locale.

#include <string>
#include <string_view>

namespace base {

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text);

// Equal after folding A-Z to a-z.
bool ascii_iequals(std::string_view a, std::string_view b);

// Space, tab, line feed, vertical tab, form feed and carriage return.
inline bool is_ascii_white_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trim_ascii_white_space(std::string_view text);

inline bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True for one or more hex digits of either case; false for the empty string.
bool is_hex(std::string_view text);

}  // namespace base

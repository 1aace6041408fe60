#pragma once
// UTF-8 checks and the Unicode White_Space property, for text rules on outside input.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Decodes one scalar value at `pos`; advances `pos` on success. Rejects overlongs, surrogates
// and values above U+10FFFF.
std::optional<char32_t> decode_utf8_at(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of `c`, a Unicode scalar value. Inline: text conversions call it per
// character.
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Replaces every invalid sequence by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// The Unicode White_Space property (PropList.txt).
bool is_unicode_white_space(char32_t c);

// Removes leading and trailing White_Space; `text` must be valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

// U+0000..U+001F and U+007F..U+009F.
inline bool is_control_char(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The shared free-text rule: valid UTF-8 of 1 to `max_bytes` bytes, not padded with white
// space at either end, and holding no control character.
bool no_control_chars(std::string_view text, std::size_t max_bytes);

}  // namespace base

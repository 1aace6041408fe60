#include "src/private_link/sdp/sdp_text.hpp"

#include "platform/base/ascii.hpp"

namespace quillmere::private_link::sdp_text {

std::vector<std::string_view> split_at(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && base::is_ascii_white_space(text[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && !base::is_ascii_white_space(text[i])) {
      ++i;
    }
    if (i > start) {
      out.push_back(text.substr(start, i - start));
    }
  }
  return out;
}

std::vector<std::string_view> split_lines_lf(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    if (next != end && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    out.push_back(line);
    start = next;
  }
  return out;
}

std::string_view strip_trailing_cr(std::string_view text) {
  while (!text.empty() && text.back() == '\r') {
    text.remove_suffix(1);
  }
  return text;
}

bool is_digits(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

bool is_ice_chars(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '+' || c == '/';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!is_digits(text)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > max / 10) {
      return std::nullopt;
    }
    value *= 10;
    if (digit > max - value) {
      return std::nullopt;
    }
    value += digit;
  }
  return value;
}

bool is_bounded_decimal(std::string_view text, std::size_t max_digits, bool leading_zero,
                        std::uint64_t min, std::uint64_t max) {
  if (text.empty() || text.size() > max_digits || (!leading_zero && text[0] == '0')) {
    return false;
  }
  const auto value = parse_decimal(text, max);
  return value && *value >= min;
}

}  // namespace quillmere::private_link::sdp_text

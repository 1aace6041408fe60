#include "platform/mac/av/url.hpp"

#include <cctype>
#include <cstring>

#include "platform/base/ascii.hpp"

namespace mac::av {
namespace {

// RFC 3986 §2.2 and §2.3: reserved and unreserved characters ("%" is checked separately).
bool is_uri_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
    return true;
  }
  return c != '\0' && std::strchr("-._~:/?#[]@!$&'()*+,;=", c) != nullptr;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || std::isalpha(static_cast<unsigned char>(s[0])) == 0) {
    return false;
  }
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || !base::is_hex_digit(text[i + 1]) ||
          !base::is_hex_digit(text[i + 2])) {
        return std::nullopt;
      }
      i += 2;
    } else if (!is_uri_char(text[i])) {
      return std::nullopt;
    }
  }
  return Url(std::string(text), false);
}

Url Url::file(std::string path) {
  return Url(std::move(path), true);
}

}  // namespace mac::av

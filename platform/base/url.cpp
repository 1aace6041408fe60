#include "platform/base/url.hpp"

#include <algorithm>
#include <cctype>

#include "platform/base/ascii.hpp"

namespace base {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// RFC 3986 §2: unreserved, reserved and "%"; anything else (space, quotes, "<", ">", "\",
// "^", "`", "{", "|", "}", controls, non-ASCII) has no place in a URL as written.
bool is_uri_char(char c) {
  static constexpr std::string_view kOthers = "-._~:/?#[]@!$&'()*+,;=%";
  return is_alpha(c) || is_digit(c) || kOthers.find(c) != std::string_view::npos;
}

bool well_formed(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_uri_char(text[i])) {
      return false;
    }
    if (text[i] == '%' &&
        (i + 2 >= text.size() || !is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2]))) {
      return false;
    }
  }
  return true;
}

bool valid_scheme(std::string_view scheme) {
  return !scheme.empty() && is_alpha(scheme.front()) &&
         std::all_of(scheme.begin(), scheme.end(), [](char c) {
           return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
         });
}

int hex_value(char c) {
  if (is_digit(c)) {
    return c - '0';
  }
  return (ascii_lower(c) - 'a') + 10;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) &&
        is_hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<Url> Url::parse(std::string_view text) {
  if (!well_formed(text)) {
    return std::nullopt;
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) {
    return std::nullopt;
  }
  Url u;
  u.text_ = std::string(text);
  u.scheme_ = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    // One "@" at most: a second would let readers disagree on where the host begins.
    if (authority.find('@') != authority.rfind('@')) {
      return std::nullopt;
    }
    if (const auto at = authority.find('@'); at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      const auto sep = info.find(':');
      u.user_ = percent_decode(info.substr(0, sep));
      if (sep != std::string_view::npos) {
        u.password_ = percent_decode(info.substr(sep + 1));
      }
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) {
        return std::nullopt;
      }
      host = authority.substr(1, close - 1);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after.front() != ':') {
        return std::nullopt;
      }
      port = after.empty() ? after : after.substr(1);
    } else if (const auto pc = authority.rfind(':'); pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
    }
    if (host.find_first_of("[]@") != std::string_view::npos) {
      return std::nullopt;
    }
    if (!port.empty()) {
      if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit) ||
          std::stoul(std::string(port)) > 65535) {
        return std::nullopt;
      }
      u.port_ = static_cast<std::uint16_t>(std::stoul(std::string(port)));
    }
    if (!host.empty()) {
      u.host_ = std::string(host);
    }
  }
  if (rest.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  u.path_ = std::string(rest);
  return u;
}

std::string Url::path() const {
  return percent_decode(path_);
}

}  // namespace base

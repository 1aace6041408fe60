#include "src/private_link/ice_turn/ice_url.hpp"

#include "platform/base/ascii.hpp"
#include "platform/base/utf8.hpp"

namespace quillmere::private_link::ice_turn {

namespace {

std::string_view trim(std::string_view text) {
  if (base::is_valid_utf8(text)) {
    return base::trim_unicode_white_space(text);
  }
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// An optional "+" and decimal digits, at most 65535.
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

struct HostPort {
  std::string_view host;
  std::optional<std::uint16_t> port;
};

std::optional<HostPort> split_host_port(std::string_view part) {
  HostPort out;
  if (!part.empty() && part.front() == '[') {
    auto close = part.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    out.host = part.substr(1, close - 1);
    auto rest = part.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') {
      out.port = read_port(rest.substr(1));
    }
  } else if (auto colon = part.rfind(':'); colon != std::string_view::npos) {
    out.host = part.substr(0, colon);
    out.port = read_port(part.substr(colon + 1));
  } else {
    out.host = part;
  }
  if (out.host.empty()) {
    return std::nullopt;
  }
  return out;
}

// Applies the "transport" pieces of a TURN query; false when the URL becomes unusable.
bool apply_query(std::string_view query, Turn& turn) {
  while (true) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && base::ascii_iequals(piece.substr(0, eq), "transport")) {
      auto value = piece.substr(eq + 1);
      if (base::ascii_iequals(value, "tcp")) {
        turn.tcp = true;
      } else if (base::ascii_iequals(value, "udp")) {
        if (turn.tls) {
          return false;  // TLS runs over TCP only
        }
        turn.tcp = false;
      }
    }
    if (amp == std::string_view::npos) {
      return true;
    }
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::optional<IceUrl> parse_ice_url(std::string_view text) {
  text = trim(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  auto scheme = text.substr(0, colon);
  auto rest = text.substr(colon + 1);
  auto question = rest.find('?');
  auto host_port = split_host_port(rest.substr(0, question));
  if (!host_port) {
    return std::nullopt;
  }
  std::string host(host_port->host);
  if (base::ascii_iequals(scheme, "stun")) {
    return Stun{std::move(host), host_port->port.value_or(kDefaultStunPort)};
  }
  Turn turn;
  if (base::ascii_iequals(scheme, "turns")) {
    turn.tls = turn.tcp = true;
  } else if (!base::ascii_iequals(scheme, "turn")) {
    return std::nullopt;
  }
  if (question != std::string_view::npos && !apply_query(rest.substr(question + 1), turn)) {
    return std::nullopt;
  }
  turn.host = std::move(host);
  turn.port = host_port->port.value_or(turn.tls ? kDefaultTurnsPort : kDefaultStunPort);
  return turn;
}

}  // namespace quillmere::private_link::ice_turn

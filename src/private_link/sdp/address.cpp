#include "src/private_link/sdp/address.hpp"

#include <vector>

#include "platform/base/ascii.hpp"
#include "src/private_link/sdp/sdp_text.hpp"

namespace quillmere::private_link {
namespace {

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  const auto parts = sdp_text::split_at(text, '.');
  if (parts.size() != 4) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!sdp_text::is_bounded_decimal(parts[i], 3, parts[i] == "0", 0, 255)) {
      return std::nullopt;
    }
    out[i] = static_cast<std::uint8_t>(*sdp_text::parse_decimal(parts[i], 255));
  }
  return out;
}

// Parses a run of ":"-separated groups (1 to 4 hex digits each) into 16-bit values; the last
// piece may be a dotted quad when `allow_v4_tail` holds, which counts as two groups.
bool parse_groups(std::string_view text, bool allow_v4_tail, std::vector<std::uint16_t>& out) {
  if (text.empty()) {
    return true;
  }
  const auto pieces = sdp_text::split_at(text, ':');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (allow_v4_tail && i + 1 == pieces.size() && piece.find('.') != std::string_view::npos) {
      const auto v4 = parse_ipv4(piece);
      if (!v4) {
        return false;
      }
      out.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      out.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      continue;
    }
    if (piece.size() > 4 || !base::is_hex(piece)) {
      return false;
    }
    out.push_back(static_cast<std::uint16_t>(std::stoul(std::string(piece), nullptr, 16)));
  }
  return true;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  const std::size_t gap = text.find("::");
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  if (gap == std::string_view::npos) {
    if (!parse_groups(text, true, head) || head.size() != 8) {
      return std::nullopt;
    }
  } else {
    const std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos ||
        !parse_groups(text.substr(0, gap), false, head) || !parse_groups(after, true, tail) ||
        head.size() + tail.size() > 7) {
      return std::nullopt;
    }
  }
  std::array<std::uint8_t, 16> out{};
  const std::size_t tail_at = 8 - tail.size();
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint16_t group = 0;
    if (i < head.size()) {
      group = head[i];
    } else if (i >= tail_at) {
      group = tail[i - tail_at];
    }
    out[2 * i] = static_cast<std::uint8_t>(group >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(group & 0xff);
  }
  return out;
}

}  // namespace

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  IpAddress ip;
  if (text.find(':') == std::string_view::npos) {
    const auto v4 = parse_ipv4(text);
    if (!v4) {
      return std::nullopt;
    }
    std::copy(v4->begin(), v4->end(), ip.bytes.begin());
    return ip;
  }
  const auto v6 = parse_ipv6(text);
  if (!v6) {
    return std::nullopt;
  }
  ip.v6 = true;
  ip.bytes = *v6;
  return ip;
}

bool is_valid_ip(std::string_view text, std::optional<char> family) {
  const auto ip = parse_ip_literal(text);
  if (!ip) {
    return false;
  }
  if (!family) {
    return true;
  }
  return (*family == '4' && !ip->v6) || (*family == '6' && ip->v6);
}

bool is_valid_mid(std::string_view text) {
  return text == "data" || (!text.empty() && text.size() <= 3 && sdp_text::is_digits(text));
}

bool is_mdns_local(std::string_view text) {
  constexpr std::string_view kSuffix = ".local";
  if (text.size() != 42 || text.substr(36) != kSuffix) {
    return false;
  }
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? c != '-' : !base::is_hex(text.substr(i, 1))) {
      return false;
    }
  }
  return true;
}

}  // namespace quillmere::private_link

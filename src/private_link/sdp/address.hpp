#pragma once
// Address and media-id predicates of the SDP profile: IP literals, mDNS host names, mids.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::private_link {

// An IPv4 address (first 4 bytes used) or an IPv6 address, in network byte order.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

// A transport address; IPv6 flow information and scope id are always zero.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

// Parses an IPv4 dotted quad (octets 0..255, no leading zeros) or an IPv6 literal in the
// RFC 4291 §2.2 text form ("::" compression and a trailing dotted quad allowed; no brackets,
// zone or port). Pure; any thread.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// True when `text` is an IP literal as above and, when `family` is '4' or '6', of that
// family. Any other family character matches nothing.
bool is_valid_ip(std::string_view text, std::optional<char> family = std::nullopt);

// A media id of the profile: "data", or 1 to 3 ASCII digits (leading zeros allowed).
bool is_valid_mid(std::string_view text);

// An mDNS host name standing in for a host address (RFC 8445 with
// draft-ietf-mmusic-mdns-ice-candidates): a 36-character UUID text, hex of either case with
// "-" at positions 9, 14, 19 and 24, followed by ".local" in lower case.
bool is_mdns_local(std::string_view text);

}  // namespace quillmere::private_link

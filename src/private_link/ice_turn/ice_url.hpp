#pragma once
// STUN and TURN server URLs as the JavaScript side writes them (RFC 7064, RFC 7065 with the
// lenient reading below). Pure functions; any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillmere::private_link::ice_turn {

inline constexpr std::uint16_t kDefaultStunPort = 3478;  // "stun" and "turn"
inline constexpr std::uint16_t kDefaultTurnsPort = 5349;

struct Stun {
  std::string host;  // letter case kept; an IPv6 literal without its brackets
  std::uint16_t port = kDefaultStunPort;

  friend bool operator==(const Stun&, const Stun&) = default;
};

// The relay transport: neither flag is UDP, `tcp` alone TCP, both TLS over TCP.
struct Turn {
  std::string host;
  std::uint16_t port = kDefaultStunPort;
  bool tls = false;  // never set without `tcp`
  bool tcp = false;

  friend bool operator==(const Turn&, const Turn&) = default;
};

using IceUrl = std::variant<Stun, Turn>;

// Parses one URL; none when it is unusable (no ":", empty host, unclosed "[", unknown scheme
// including "stuns", "turns" with transport "udp"). A port that does not read as a 16-bit
// decimal number counts as absent. Examples:
//   "stun:host"                  -> Stun{host, 3478}
//   "turns:host"                 -> Turn{host, 5349, tls, tcp}
//   "TURN:host?TRANSPORT=TCP"    -> Turn{host, 3478, tcp}
//   "stun:[2001:db8::1]:19302"   -> Stun{2001:db8::1, 19302}
//   "stun:2001:db8::1"           -> Stun{"2001:db8:", 1}  (split at the last colon)
std::optional<IceUrl> parse_ice_url(std::string_view text);

}  // namespace quillmere::private_link::ice_turn

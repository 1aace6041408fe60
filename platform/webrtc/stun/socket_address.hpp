#pragma once
// An IPv4 or IPv6 address with a UDP/TCP port: the address form every layer of the WebRTC stack
// shares. A plain value; any thread may use it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace webrtc::stun {

enum class AddressFamily : std::uint8_t { ipv4 = 1, ipv6 = 2 };

struct IpAddress {
  AddressFamily family = AddressFamily::ipv4;
  // IPv4 uses the first 4 bytes; the rest stay zero so that comparison is plain.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // Parses a literal without brackets ("192.0.2.1", "2001:db8::1"); none for anything else,
  // including host names and IPv6 zone suffixes.
  static std::optional<IpAddress> parse(std::string_view text);

  std::size_t size() const { return family == AddressFamily::ipv4 ? 4 : 16; }
  bool is_v4() const { return family == AddressFamily::ipv4; }
  // 127.0.0.0/8 or ::1.
  bool is_loopback() const;
  bool is_unspecified() const;
  // "192.0.2.1" or "2001:db8::1" (RFC 5952 form).
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "192.0.2.1:3478" or "[2001:db8::1]:3478"; none for anything else.
  static std::optional<SocketAddress> parse(std::string_view text);
  // From a kernel address of family AF_INET or AF_INET6; none for any other family.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* addr, std::size_t length);

  // Fills `out` and returns the length to pass to bind/sendto/connect.
  std::size_t to_sockaddr(sockaddr_storage& out) const;
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace webrtc::stun

template <>
struct std::hash<webrtc::stun::SocketAddress> {
  std::size_t operator()(const webrtc::stun::SocketAddress& a) const noexcept;
};

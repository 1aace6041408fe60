#pragma once
// Conversions between the stack's SocketAddress and Asio endpoints.

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "platform/webrtc/stun/socket_address.hpp"

namespace quillmere::private_link::ice_turn::internal {

inline asio::ip::address to_asio(const webrtc::stun::IpAddress& ip) {
  if (ip.is_v4()) {
    asio::ip::address_v4::bytes_type b{};
    std::copy_n(ip.bytes.begin(), 4, b.begin());
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b{};
  std::copy_n(ip.bytes.begin(), 16, b.begin());
  return asio::ip::address_v6(b);
}

inline asio::ip::udp::endpoint to_udp(const webrtc::stun::SocketAddress& a) {
  return {to_asio(a.ip), a.port};
}

inline asio::ip::tcp::endpoint to_tcp(const webrtc::stun::SocketAddress& a) {
  return {to_asio(a.ip), a.port};
}

template <class Endpoint>
webrtc::stun::SocketAddress from_endpoint(const Endpoint& e) {
  webrtc::stun::SocketAddress out;
  auto address = e.address();
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.ip.bytes.begin());
    out.ip.family = webrtc::stun::AddressFamily::ipv4;
  } else {
    auto b = address.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.ip.bytes.begin());
    out.ip.family = webrtc::stun::AddressFamily::ipv6;
  }
  out.port = e.port();
  return out;
}

}  // namespace quillmere::private_link::ice_turn::internal

#pragma once
// Name resolution of ICE server hosts.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/webrtc/stun/socket_address.hpp"

namespace quillmere::private_link::ice_turn {

using webrtc::stun::IpAddress;
using webrtc::stun::SocketAddress;

// An IPv4 or IPv6 literal (no brackets) is used as it is; anything else goes to the system
// resolver (getaddrinfo), and the first IPv4 answer wins, else the first IPv6 one. Fails with
// "ice_server_resolve_failed".
//
// Blocks for as long as the resolver takes: call it on the runtime's pool for blocking work,
// never on an actor's own thread. Any thread may call it.
[[nodiscard]] base::Result<SocketAddress> resolve_socket_addr_blocking(std::string_view host,
                                                                       std::uint16_t port);

// The same, suspending the caller while the look-up runs on the runtime's blocking pool; a
// literal is answered at once. Fails with "ice_server_resolve_failed".
asio::awaitable<base::Result<SocketAddress>> resolve_socket_addr(std::string host,
                                                                 std::uint16_t port);

// The choice rule on its own: first IPv4, else first IPv6; fails with
// "ice_server_resolve_failed" for an empty list.
[[nodiscard]] base::Result<SocketAddress> pick_resolved_address(
    const std::vector<SocketAddress>& answers);

}  // namespace quillmere::private_link::ice_turn

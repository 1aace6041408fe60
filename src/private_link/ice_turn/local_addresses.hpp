#pragma once
// The machine's own IPv4 addresses for host candidates.

#include <optional>
#include <vector>

#include "platform/webrtc/stun/socket_address.hpp"

namespace quillmere::private_link::ice_turn {

using webrtc::stun::IpAddress;

// The address of the default route (learnt by connecting a UDP socket, which sends nothing)
// when there is one and it is neither 0.0.0.0 nor in 127.0.0.0/8, followed by 127.0.0.1. Never
// empty; 127.0.0.1 appears once. Makes system calls but does not block; any thread may call it.
std::vector<IpAddress> discover_local_ipv4s();

// The list rule on its own, given what the route probe found.
std::vector<IpAddress> local_ipv4_list(std::optional<IpAddress> route_address);

// The route probe alone: the local IPv4 address the kernel would use towards `target`.
std::optional<IpAddress> route_source_ipv4(const IpAddress& target);

}  // namespace quillmere::private_link::ice_turn

#include "src/private_link/ice_turn/local_addresses.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/webrtc/stun/socket_address.hpp"

namespace quillmere::private_link::ice_turn {

namespace {

// Any address reached through the default route serves: connect() on UDP only selects the
// route, nothing is sent. This one is from the documentation range (RFC 5737).
const IpAddress kRouteProbeTarget = IpAddress::v4(192, 0, 2, 1);

}  // namespace

std::optional<IpAddress> route_source_ipv4(const IpAddress& target) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::nullopt;
  }
  std::optional<IpAddress> out;
  sockaddr_storage storage{};
  auto any = webrtc::stun::SocketAddress{IpAddress::v4(0, 0, 0, 0), 0};
  auto length = any.to_sockaddr(storage);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(length)) == 0;
  length = webrtc::stun::SocketAddress{target, 80}.to_sockaddr(storage);
  ok =
      ok && connect(fd, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(length)) == 0;
  socklen_t size = sizeof storage;
  if (ok && getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) == 0) {
    if (auto local = webrtc::stun::SocketAddress::from_sockaddr(
            reinterpret_cast<sockaddr*>(&storage), size)) {
      out = local->ip;
    }
  }
  close(fd);
  return out;
}

std::vector<IpAddress> local_ipv4_list(std::optional<IpAddress> route_address) {
  const IpAddress loopback = IpAddress::v4(127, 0, 0, 1);
  std::vector<IpAddress> out;
  if (route_address && route_address->is_v4() && !route_address->is_unspecified() &&
      !route_address->is_loopback()) {
    out.push_back(*route_address);
  }
  out.push_back(loopback);
  return out;
}

std::vector<IpAddress> discover_local_ipv4s() {
  return local_ipv4_list(route_source_ipv4(kRouteProbeTarget));
}

}  // namespace quillmere::private_link::ice_turn

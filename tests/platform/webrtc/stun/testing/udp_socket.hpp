#pragma once
// Test support: a UDP socket on loopback with a bounded blocking receive, for driving sans-IO
// code against real peers.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/base/bytes.hpp"
#include "platform/webrtc/stun/socket_address.hpp"

namespace webrtc::testing {

using stun::SocketAddress;
using Clock = std::chrono::steady_clock;

class UdpSocket {
 public:
  explicit UdpSocket(const char* bind_to = "127.0.0.1:0") {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    auto length = SocketAddress::parse(bind_to)->to_sockaddr(storage);
    bind(fd_, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(length));
    socklen_t size = sizeof storage;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &size);
    local_ = *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), size);
  }
  ~UdpSocket() { close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  const SocketAddress& local() const { return local_; }

  bool send_to(base::ByteView bytes, const SocketAddress& to) {
    sockaddr_storage storage{};
    auto length = to.to_sockaddr(storage);
    return sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                  reinterpret_cast<sockaddr*>(&storage),
                  static_cast<socklen_t>(length)) == static_cast<ssize_t>(bytes.size());
  }

  // One datagram into a buffer of `capacity` bytes, waiting until `deadline` at most (a past
  // deadline only takes what is already queued).
  std::optional<std::pair<SocketAddress, base::Bytes>> receive(Clock::time_point deadline,
                                                               std::size_t capacity = 1500) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
      return std::nullopt;
    }
    base::Bytes buffer(capacity);
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                         reinterpret_cast<sockaddr*>(&storage), &size);
    if (n < 0) {
      return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return std::pair{*SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), size),
                     std::move(buffer)};
  }

 private:
  int fd_ = -1;
  SocketAddress local_;
};

}  // namespace webrtc::testing

#include "tests/platform/webrtc/dtls/loopback_peer.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace webrtc::dtls::testing {

UdpSocket::UdpSocket() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("UDP bind failed");
  }
}

UdpSocket::~UdpSocket() {
  close(fd_);
}

int UdpSocket::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

void UdpSocket::set_remote_port(int port) {
  remote_.sin_family = AF_INET;
  remote_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote_.sin_port = htons(static_cast<std::uint16_t>(port));
  has_remote_ = true;
}

void UdpSocket::send(base::ByteView datagram) {
  if (has_remote_) {
    sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&remote_), sizeof remote_);
  }
}

std::optional<base::Bytes> UdpSocket::receive() {
  base::Bytes buf(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n =
      recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) {
    return std::nullopt;
  }
  remote_ = from;
  has_remote_ = true;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

int free_udp_port() {
  UdpSocket probe;
  return probe.port();
}

namespace {

Instant drain_outputs(Endpoint& endpoint, UdpSocket& socket, LoopbackRun& run) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto out = endpoint.poll_output(buf);
    if (!out) {
      throw std::runtime_error(out.error().code);
    }
    if (auto* t = std::get_if<Transmit>(&*out)) {
      socket.send(base::ByteView(buf).first(t->size));
    } else if (auto* a = std::get_if<ApplicationData>(&*out)) {
      run.received.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(a->size));
    } else if (auto* k = std::get_if<KeyingMaterial>(&*out)) {
      run.keys = std::move(*k);
    } else if (auto* p = std::get_if<PeerCertificate>(&*out)) {
      run.peer = std::move(*p);
    } else if (std::holds_alternative<Connected>(*out)) {
      run.connected = true;
    } else {
      return std::get<Timeout>(*out).at;
    }
  }
}

}  // namespace

bool drive_loopback(Endpoint& endpoint, UdpSocket& socket, ChildProcess* child, LoopbackRun& run,
                    const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    const Instant timer = drain_outputs(endpoint, socket, run);
    if (child != nullptr) {
      (void)child->output();
    }
    if (done()) {
      return true;
    }
    const auto now = Clock::now();
    if (now >= end) {
      return false;
    }
    const Instant wake = std::min(end, timer);
    pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {child ? child->stdout_fd() : -1, POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    poll(fds, child ? 2 : 1, static_cast<int>(std::max<long long>(0, wait)));
    while (auto d = socket.receive()) {
      auto status = endpoint.handle_datagram(*d, Clock::now());
      if (!status && !run.error) {
        run.error = status.error();
      }
    }
    auto status = endpoint.handle_timeout(Clock::now());
    if (!status && !run.error) {
      run.error = status.error();
    }
  }
}

}  // namespace webrtc::dtls::testing

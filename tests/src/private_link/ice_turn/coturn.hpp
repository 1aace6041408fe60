#pragma once
// Test support: a coturn `turnserver` on 127.0.0.1 started by the test, and a blocking UDP
// socket for driving sans-IO code against it.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/webrtc/stun/socket_address.hpp"

extern char** environ;

namespace quillmere::testing {

using webrtc::stun::SocketAddress;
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

  // One datagram into a buffer of `capacity` bytes, waiting until `deadline` at most.
  std::optional<std::pair<SocketAddress, base::Bytes>> receive(Clock::time_point deadline,
                                                               std::size_t capacity = 1500) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() < 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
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

// A port that was free a moment ago on 127.0.0.1 for both UDP and TCP.
inline std::uint16_t free_port() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    UdpSocket probe;
    std::uint16_t port = probe.local().port;
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    auto length = SocketAddress{probe.local().ip, port}.to_sockaddr(storage);
    bool ok = bind(tcp, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(length)) == 0;
    close(tcp);
    if (ok) {
      return port;
    }
  }
  return 0;
}

// `turnserver` listening on 127.0.0.1:port (UDP and TCP), stopped when destroyed.
class Coturn {
 public:
  explicit Coturn(std::vector<std::string> extra = {}) : port_(free_port()) {
    std::string pidfile =
        "/tmp/qm-coturn-" + std::to_string(getpid()) + "-" + std::to_string(port_) + ".pid";
    std::vector<std::string> args = {"/usr/bin/turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--log-file=stdout",
                                     "--simple-log",
                                     "--pidfile=" + pidfile_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (port_ == 0 || posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Coturn() { stop(); }

  // Ends the server at once (SIGKILL), as a crash would.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      unlink(pidfile_.c_str());
    }
  }

  bool started() const { return pid_ > 0; }
  SocketAddress address() const {
    return *SocketAddress::parse(("127.0.0.1:" + std::to_string(port_)).c_str());
  }

 private:
  std::uint16_t port_;
  std::string pidfile_;
  pid_t pid_ = -1;
};

}  // namespace quillmere::testing

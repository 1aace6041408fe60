#pragma once
// Test support: a coturn `turnserver` on 127.0.0.1, started and stopped by the test.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/webrtc/stun/message.hpp"
#include "platform/webrtc/stun/socket_address.hpp"
#include "tests/platform/webrtc/stun/testing/process.hpp"
#include "tests/platform/webrtc/stun/testing/udp_socket.hpp"

namespace webrtc::testing {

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

// A self-signed certificate for localhost and 127.0.0.1, made with the openssl tool.
struct LocalhostCertificate {
  std::string dir =
      std::filesystem::temp_directory_path() / ("qm-turn-cert-" + std::to_string(getpid()));
  std::string cert = dir + "/cert.pem";
  std::string key = dir + "/key.pem";

  LocalhostCertificate() {
    std::filesystem::create_directories(dir);
    run_quiet({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
               "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
               "-keyout", key, "-out", cert});
  }
  ~LocalhostCertificate() { std::filesystem::remove_all(dir); }
};

// `turnserver` listening on 127.0.0.1:port (UDP and TCP) and, when `tls_cert_and_key` names a
// PEM certificate and key, TLS on tls_port(); stopped when destroyed.
class Coturn {
 public:
  explicit Coturn(std::vector<std::string> extra = {},
                  std::optional<std::pair<std::string, std::string>> tls_cert_and_key = {})
      : port_(free_port()) {
    pidfile_ = "/tmp/qm-coturn-" + std::to_string(getpid()) + "-" + std::to_string(port_) + ".pid";
    std::vector<std::string> args = {"/usr/bin/turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--no-dtls",
                                     "--no-cli",
                                     "--log-file=stdout",
                                     "--simple-log",
                                     "--pidfile=" + pidfile_};
    if (tls_cert_and_key) {
      tls_port_ = free_port();
      args.push_back("--tls-listening-port=" + std::to_string(tls_port_));
      args.push_back("--cert=" + tls_cert_and_key->first);
      args.push_back("--pkey=" + tls_cert_and_key->second);
    } else {
      args.push_back("--no-tls");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = port_ == 0 ? -1 : spawn_quiet(std::move(args));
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

  // Waits (bounded) until the server answers a Binding request on its UDP port.
  bool wait_ready(Clock::duration limit = std::chrono::seconds(10)) const {
    UdpSocket socket;
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      stun::TransactionId id{1, 2, 3, 4};
      auto request =
          stun::MessageBuilder(stun::method::kBinding, stun::MessageClass::request, id).finish();
      socket.send_to(request, address());
      if (socket.receive(Clock::now() + std::chrono::milliseconds(100))) {
        return true;
      }
    }
    return false;
  }
  SocketAddress tls_address() const {
    return *SocketAddress::parse(("127.0.0.1:" + std::to_string(tls_port_)).c_str());
  }
  SocketAddress address() const {
    return *SocketAddress::parse(("127.0.0.1:" + std::to_string(port_)).c_str());
  }

 private:
  std::uint16_t port_;
  std::uint16_t tls_port_ = 0;
  std::string pidfile_;
  pid_t pid_ = -1;
};

}  // namespace webrtc::testing

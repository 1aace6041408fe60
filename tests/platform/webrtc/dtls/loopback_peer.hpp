#pragma once
// Test plumbing for running a DTLS endpoint against an independent peer process on loopback:
// a child process with piped stdin/stdout and a UDP socket on 127.0.0.1.

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/webrtc/dtls/endpoint.hpp"

namespace webrtc::dtls::testing {

class ChildProcess {
 public:
  // Starts argv[0] (searched on PATH); stderr joins stdout.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // SIGTERM, then reaps the child
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int stdout_fd() const { return out_fd_; }
  void write_stdin(const std::string& text);
  // Reads what is available without blocking.
  void read_available();
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string output_;
};

class UdpSocket {
 public:
  UdpSocket();  // bound to 127.0.0.1 on a free port
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  int port() const;
  void set_remote_port(int port);
  bool has_remote() const { return has_remote_; }
  void send(base::ByteView datagram);
  // One datagram if one is waiting; remembers its sender as the remote.
  std::optional<base::Bytes> receive();

 private:
  int fd_ = -1;
  sockaddr_in remote_{};
  bool has_remote_ = false;
};

// A UDP port that was free a moment ago (for peers that must be told their port).
int free_udp_port();

struct LoopbackRun {
  std::vector<base::Bytes> received;
  std::optional<KeyingMaterial> keys;
  std::optional<PeerCertificate> peer;
  bool connected = false;
  std::optional<base::Error> error;
};

// Moves datagrams between `endpoint` and the socket and collects the child's output, on the
// real clock, until `done` holds or `limit` passes. Waits in poll(), never sleeps.
bool drive_loopback(Endpoint& endpoint, UdpSocket& socket, ChildProcess* child, LoopbackRun& run,
                    const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace webrtc::dtls::testing

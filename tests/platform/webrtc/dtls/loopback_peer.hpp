#pragma once
// Test plumbing for running a DTLS endpoint against an independent peer process on loopback:
// the peer's process and a UDP socket on 127.0.0.1.

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/webrtc/dtls/endpoint.hpp"
#include "tests/support/child_process.hpp"

namespace webrtc::dtls::testing {

// The peers print to both streams; the tests read them as one.
class ChildProcess : public testing_support::ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv)
      : testing_support::ChildProcess(argv, {.stderr_to_stdout = true}) {}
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

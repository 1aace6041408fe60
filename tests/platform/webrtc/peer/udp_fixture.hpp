#pragma once
// One of our peer connections on a UDP socket of 127.0.0.1, driven on the wall clock, and an
// aiortc peer run by Debian's interpreter that exchanges descriptions as JSON string lines.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/webrtc/peer/peer_connection.hpp"
#include "src/private_link/webrtc_crypto/crypto_provider.hpp"
#include "src/private_link/webrtc_crypto/dtls_certificate.hpp"
#include "tests/support/child_process.hpp"

namespace webrtc::peer::peer_testing {

using Clock = std::chrono::steady_clock;

class AiortcPeer {
 public:
  AiortcPeer(const char* script, const char* mode) : child_({"/usr/bin/python3", script, mode}) {}

  bool started() const { return child_.started(); }

  void send_description(const std::string& sdp) {
    ASSERT_TRUE(child_.write(base::Json(sdp).dump() + "\n"));
  }

  // The description on the next "<key> <json string>" line; empty when it does not come in
  // time.
  std::string read_description(const std::string& key, std::chrono::milliseconds limit) {
    const auto line = child_.read_line(limit);
    if (!line || line->rfind(key + " ", 0) != 0) {
      return {};
    }
    auto parsed = base::Json::parse(line->substr(key.size() + 1), nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : std::string();
  }

  int wait_exit(std::chrono::milliseconds limit) { return child_.wait_exit(limit); }
  testing_support::ChildProcess& child() { return child_; }

 private:
  testing_support::ChildProcess child_;
};

// One UDP socket on 127.0.0.1 driving one peer connection.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    local_ = *ice::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&s), len);
  }
  ~UdpPeer() { close(fd_); }

  const ice::SocketAddress& local() const { return local_; }
  std::unique_ptr<PeerConnection> pc;
  std::vector<Event> events;

  // Runs the connection on the wall clock until `done` or the limit.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    base::Bytes buffer(65536);
    while (!done()) {
      if (Clock::now() > end) {
        return false;
      }
      flush();
      auto wake = pc->poll_timeout().value_or(Clock::now() + std::chrono::milliseconds(50));
      const auto wait = std::clamp<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count(), 0,
          50);
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(wait)) > 0) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
        auto source = ice::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from), len);
        if (n >= 0 && source) {
          pc->handle_datagram(Clock::now(), *source, local_,
                              base::ByteView(buffer.data(), static_cast<std::size_t>(n)));
        }
      } else {
        pc->handle_timeout(Clock::now());
      }
      flush();
    }
    return true;
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (const auto* m = std::get_if<ChannelMessage>(&e)) {
        out.emplace_back(m->data.begin(), m->data.end());
      }
    }
    return out;
  }

  template <class T>
  bool has() const {
    return std::any_of(events.begin(), events.end(),
                       [](const Event& e) { return std::holds_alternative<T>(e); });
  }

 private:
  void flush() {
    while (auto t = pc->poll_transmit()) {
      sockaddr_storage to{};
      const std::size_t len = t->destination.to_sockaddr(to);
      (void)sendto(fd_, t->bytes.data(), t->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   static_cast<socklen_t>(len));
    }
    while (auto e = pc->poll_event()) {
      events.push_back(std::move(*e));
    }
  }

  int fd_ = -1;
  ice::SocketAddress local_;
};

inline std::unique_ptr<PeerConnection> make_peer(const ice::SocketAddress& host,
                                                 std::optional<VideoOptions> video = {}) {
  PeerConfig config;
  config.video = std::move(video);
  config.crypto = quillmere::private_link::make_crypto_provider();
  auto cert = quillmere::private_link::generate_self_signed_dtls_cert();
  EXPECT_TRUE(cert);
  config.certificate = std::move(*cert);
  config.local_candidates.push_back(ice::make_host_candidate(host));
  auto pc = PeerConnection::create(std::move(config), Clock::now());
  EXPECT_TRUE(pc) << pc.error().code << " " << pc.error().detail;
  return pc ? std::move(*pc) : nullptr;
}

}  // namespace webrtc::peer::peer_testing

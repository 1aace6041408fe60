// The TURN client against a real server: coturn on loopback with a static long-term user.

#include "tests/platform/webrtc/stun/testing/coturn.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "platform/webrtc/turn/client.hpp"
#include "platform/webrtc/turn/errors.hpp"

namespace webrtc::turn {
namespace {

using namespace std::chrono_literals;
using testing::Coturn;
using testing::UdpSocket;

const std::vector<std::string> kServerArgs = {"--lt-cred-mech", "--user=u:p", "--realm=r",
                                              "--allow-loopback-peers"};

// A blocking TCP connection to the server, for the stream client.
class TcpStream {
 public:
  explicit TcpStream(const SocketAddress& server) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    auto length = server.to_sockaddr(storage);
    connected_ =
        connect(fd_, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(length)) == 0;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TcpStream() { close(fd_); }
  bool connected() const { return connected_; }
  bool send_all(base::ByteView bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Some bytes, or none at the deadline; an empty buffer at end of stream.
  std::optional<base::Bytes> receive(testing::Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - testing::Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
      return std::nullopt;
    }
    base::Bytes buffer(65536);
    ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// One client and its connection, with what it reported.
struct Endpoint {
  Client client;
  std::unique_ptr<UdpSocket> udp;
  std::unique_ptr<TcpStream> tcp;
  std::vector<Event> events;
  std::vector<PeerData> data;

  void flush() {
    while (auto t = client.poll_transmit()) {
      if (udp) {
        udp->send_to(t->bytes, t->destination);
      } else {
        tcp->send_all(t->bytes);
      }
    }
  }

  // One round: write, wait for input up to `slice`, feed it, run timers, collect output.
  void step(Instant fake_now, testing::Clock::duration slice) {
    flush();
    auto deadline = testing::Clock::now() + slice;
    if (udp) {
      for (auto d = udp->receive(deadline, 65536); d; d = udp->receive(testing::Clock::now())) {
        client.handle_input(fake_now, d->first, d->second);
      }
    } else if (auto bytes = tcp->receive(deadline)) {
      client.handle_input(fake_now, {}, *bytes);
    }
    client.handle_timeout(fake_now);
    flush();
    while (auto e = client.poll_event()) {
      events.push_back(std::move(*e));
    }
    while (auto d = client.poll_peer_data()) {
      data.push_back(std::move(*d));
    }
  }

  template <class E>
  const E* find() const {
    for (const auto& e : events) {
      if (auto* x = std::get_if<E>(&e)) {
        return x;
      }
    }
    return nullptr;
  }
};

ClientConfig config_for(const Coturn& server, Integrity integrity, const char* password = "p",
                        bool stream = false) {
  ClientConfig c;
  c.server = server.address();
  c.username = "u";
  c.password = password;
  c.integrity = integrity;
  c.stream = stream;
  return c;
}

std::unique_ptr<Endpoint> udp_endpoint(const ClientConfig& c) {
  auto socket = std::make_unique<UdpSocket>();
  return std::make_unique<Endpoint>(
      Endpoint{Client(c, Clock::now()), std::move(socket), nullptr, {}, {}});
}

// Runs with the real clock until `done` or the wall-clock limit.
bool drive(const std::vector<Endpoint*>& endpoints, const std::function<bool()>& done,
           testing::Clock::duration limit = 10s) {
  auto end = testing::Clock::now() + limit;
  while (!done()) {
    if (testing::Clock::now() > end) {
      return false;
    }
    for (auto* e : endpoints) {
      e->step(Clock::now(), 20ms);
    }
  }
  return true;
}

// coturn binds its sockets a moment after it starts: retry the first allocation (each attempt
// a new client) until the server answers, within a bounded wait.
std::unique_ptr<Endpoint> allocate_udp(const Coturn& server, Integrity integrity,
                                       const char* password = "p") {
  auto end = testing::Clock::now() + 10s;
  while (testing::Clock::now() < end) {
    auto e = udp_endpoint(config_for(server, integrity, password));
    bool finished = drive(
        {e.get()}, [&] { return e->find<AllocationCreated>() || e->find<AllocationFailed>(); }, 1s);
    if (finished) {
      return e;
    }
  }
  return nullptr;
}

TEST(TurnCoturn, AllocatesWithEitherIntegrityAndRelaysBetweenAllocations) {
  Coturn server(kServerArgs);
  ASSERT_TRUE(server.started());
  for (Integrity integrity : {Integrity::sha256, Integrity::sha1}) {
    SCOPED_TRACE(integrity == Integrity::sha256 ? "sha256" : "sha1");
    auto a = allocate_udp(server, integrity);
    ASSERT_TRUE(a);
    auto* failed = a->find<AllocationFailed>();
    if (integrity == Integrity::sha256 && failed != nullptr) {
      // A server without RFC 8489 SHA-256 integrity (coturn 4.6 sends no PASSWORD-ALGORITHMS)
      // refuses; the relay layer then tries again with SHA-1.
      EXPECT_EQ(failed->code, errors::kAllocationRejected) << failed->detail;
      continue;
    }
    ASSERT_EQ(failed, nullptr) << failed->code << " " << failed->detail;
    auto b = allocate_udp(server, integrity);
    ASSERT_TRUE(b && b->client.allocated());
    auto ra = *a->client.relayed_address();
    auto rb = *b->client.relayed_address();
    EXPECT_TRUE(ra.ip.is_loopback());
    EXPECT_EQ(a->client.mapped_address(), a->udp->local());

    ASSERT_TRUE(a->client.create_permission(Clock::now(), rb.ip));
    ASSERT_TRUE(b->client.create_permission(Clock::now(), ra.ip));
    ASSERT_TRUE(drive({a.get(), b.get()}, [&] {
      return a->find<PermissionCreated>() && b->find<PermissionCreated>();
    }));
    // The first datagram goes as a Send indication (and binds a channel); once the channel is
    // bound the next ones go as ChannelData.
    for (int round = 0; round < 2; ++round) {
      auto t = a->client.send_to(Clock::now(), rb, base::as_bytes("ping"));
      ASSERT_TRUE(t);
      EXPECT_EQ(round == 0, !is_channel_data(t->bytes));
      a->udp->send_to(t->bytes, t->destination);
      auto u = b->client.send_to(Clock::now(), ra, base::as_bytes("pong"));
      ASSERT_TRUE(u);
      b->udp->send_to(u->bytes, u->destination);
      std::size_t want = static_cast<std::size_t>(round) + 1;
      ASSERT_TRUE(drive({a.get(), b.get()}, [&] {
        return a->data.size() >= want && b->data.size() >= want && a->find<ChannelBound>() &&
               b->find<ChannelBound>();
      }));
      EXPECT_EQ(base::as_text(b->data.back().bytes), "ping");
      EXPECT_EQ(b->data.back().peer, ra);
      EXPECT_EQ(base::as_text(a->data.back().bytes), "pong");
    }

    // Refresh: pretend the lifetime has nearly run out; the real server grants a new one.
    Instant later = Clock::now() + 580s;
    a->step(later, 0ms);
    auto refreshed_by = testing::Clock::now() + 5s;
    while (testing::Clock::now() < refreshed_by && a->client.poll_timeout() &&
           *a->client.poll_timeout() <= later + 60s) {
      a->step(later, 20ms);
    }
    EXPECT_FALSE(a->find<AllocationFailed>());
    EXPECT_GT(*a->client.poll_timeout(), later + 60s);
  }
}

TEST(TurnCoturn, WrongPasswordFails) {
  Coturn server(kServerArgs);
  ASSERT_TRUE(server.started());
  for (Integrity integrity : {Integrity::sha256, Integrity::sha1}) {
    auto e = allocate_udp(server, integrity, "wrong");
    ASSERT_TRUE(e);
    auto* failed = e->find<AllocationFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->code, errors::kAllocationRejected);
    EXPECT_FALSE(e->client.allocated());
  }
}

TEST(TurnCoturn, AllocatesOverTcpWithStreamFraming) {
  Coturn server(kServerArgs);
  ASSERT_TRUE(server.started());
  // Wait for the server with the UDP path first, then use TCP.
  ASSERT_TRUE(allocate_udp(server, Integrity::sha1));
  auto c = config_for(server, Integrity::sha1, "p", true);
  auto tcp = std::make_unique<TcpStream>(server.address());
  ASSERT_TRUE(tcp->connected());
  Endpoint e{Client(c, Clock::now()), nullptr, std::move(tcp), {}, {}};
  ASSERT_TRUE(
      drive({&e}, [&] { return e.find<AllocationCreated>() || e.find<AllocationFailed>(); }));
  ASSERT_TRUE(e.client.allocated());

  auto peer = allocate_udp(server, Integrity::sha1);
  ASSERT_TRUE(peer && peer->client.allocated());
  auto relayed = *e.client.relayed_address();
  ASSERT_TRUE(e.client.create_permission(Clock::now(), peer->client.relayed_address()->ip));
  ASSERT_TRUE(peer->client.create_permission(Clock::now(), relayed.ip));
  ASSERT_TRUE(drive({&e, peer.get()}, [&] {
    return e.find<PermissionCreated>() && peer->find<PermissionCreated>();
  }));
  for (int round = 0; round < 3; ++round) {
    // Odd lengths exercise ChannelData padding on the stream.
    auto t = peer->client.send_to(Clock::now(), relayed, base::as_bytes("abcde"));
    ASSERT_TRUE(t);
    peer->udp->send_to(t->bytes, t->destination);
    auto u = e.client.send_to(Clock::now(), *peer->client.relayed_address(), base::as_bytes("xyz"));
    ASSERT_TRUE(u);
    e.tcp->send_all(u->bytes);
    std::size_t want = static_cast<std::size_t>(round) + 1;
    ASSERT_TRUE(drive({&e, peer.get()},
                      [&] { return e.data.size() >= want && peer->data.size() >= want; }));
    EXPECT_EQ(base::as_text(e.data.back().bytes), "abcde");
    EXPECT_EQ(base::as_text(peer->data.back().bytes), "xyz");
  }
}

}  // namespace
}  // namespace webrtc::turn

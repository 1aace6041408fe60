// The TURN relay on real sockets against coturn on loopback: UDP, TCP and TLS allocations,
// relay-to-relay data, the credential fallback, and the failures of every stage.

#include "src/private_link/ice_turn/turn_relay.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>

#include "src/private_link/ice_turn/srflx.hpp"
#include "tests/platform/webrtc/stun/testing/coturn.hpp"

namespace quillmere::private_link::ice_turn {
namespace {

using namespace std::chrono_literals;
using webrtc::testing::Coturn;
using Certificate = webrtc::testing::LocalhostCertificate;

const std::vector<std::string> kServerArgs = {"--lt-cred-mech", "--user=u:p", "--realm=r",
                                              "--allow-loopback-peers"};

// The context every relay of a test lives on: sockets belong to the context that made them.
asio::io_context& context() {
  static asio::io_context io;
  return io;
}

// Runs one coroutine to completion on the shared single-threaded context.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context& io = context();
  io.restart();
  std::optional<T> out;
  asio::co_spawn(
      io,
      [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
        o.emplace(co_await std::move(t));
      }(std::move(task), out),
      asio::detached);
  io.run();
  return std::move(*out);
}

base::Result<TurnRelay> allocate(const SocketAddress& server, const char* host, bool tcp, bool tls,
                                 const char* password = "p", TurnTlsTrust trust = {},
                                 std::chrono::milliseconds budget = 4000ms) {
  return run(TurnRelay::allocate(server, host, tcp, tls, "u", password, budget, trust));
}

// recv_packets for at most `limit`: none when nothing arrived in time.
std::optional<base::Result<TurnRelay::Packets>> receive_for(TurnRelay& relay,
                                                            std::vector<std::uint8_t>& buffer,
                                                            std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  return run([](TurnRelay& r, std::vector<std::uint8_t>& b, std::chrono::milliseconds l)
                 -> asio::awaitable<std::optional<base::Result<TurnRelay::Packets>>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, l);
    auto got = co_await (r.recv_packets(b) ||
                         timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (got.index() == 0) {
      co_return std::get<0>(std::move(got));
    }
    co_return std::nullopt;
  }(relay, buffer, limit));
}

// Sends one datagram from `from` to `to` through the server and returns what `to` got. Both
// permissions are asked for (and their answers read) first: a datagram before that would be
// dropped by design.
std::optional<std::pair<SocketAddress, base::Bytes>> exchange(TurnRelay& from, TurnRelay& to,
                                                              const char* text) {
  std::vector<std::uint8_t> buffer(65536);
  EXPECT_TRUE(run(from.ensure_permission(to.relayed_addr().ip)));
  EXPECT_TRUE(run(to.ensure_permission(from.relayed_addr().ip)));
  for (TurnRelay* r : {&from, &to}) {
    while (auto got = receive_for(*r, buffer, 300ms)) {
      EXPECT_TRUE(*got);
    }
  }
  EXPECT_TRUE(run(from.send_to_peer(to.relayed_addr(), base::Bytes(text, text + strlen(text)))));
  for (int reads = 0; reads < 4; ++reads) {
    auto got = receive_for(to, buffer, 2000ms);
    if (!got) {
      break;
    }
    EXPECT_TRUE(*got) << got->error().code;
    if (*got && !(*got)->empty()) {
      return (*got)->front();
    }
  }
  return std::nullopt;
}

TEST(TurnRelay, UdpAllocationFallsBackToSha1AndRelays) {
  auto args = kServerArgs;
  args.push_back("--denied-peer-ip=192.0.2.0-192.0.2.255");
  Coturn server(args);
  ASSERT_TRUE(server.started() && server.wait_ready());
  auto a = allocate(server.address(), "127.0.0.1", false, false);
  ASSERT_TRUE(a) << a.error().code << " " << a.error().detail;
  auto b = allocate(server.address(), "127.0.0.1", false, false);
  ASSERT_TRUE(b) << b.error().code;
  EXPECT_TRUE(a->alive());
  // A loopback server gets a loopback socket.
  EXPECT_EQ(a->local_addr().ip, *IpAddress::parse("127.0.0.1"));
  EXPECT_TRUE(a->relayed_addr().ip.is_loopback());

  auto got = exchange(*a, *b, "over udp");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, a->relayed_addr());
  EXPECT_EQ(base::as_text(got->second), "over udp");
  // Another port of a known IP asks for no second permission.
  auto other = a->relayed_addr();
  other.port ^= 1;
  ASSERT_TRUE(run(b->send_to_peer(other, base::Bytes{1})));
  EXPECT_EQ(b->permissions().size(), 1u);
  EXPECT_TRUE(run(a->drive_timers()));

  // A permission the server refuses (a denied peer range) stays in the set and is not asked
  // for again; the relay lives on.
  auto denied = *IpAddress::parse("192.0.2.5");
  ASSERT_TRUE(run(a->ensure_permission(denied)));
  std::vector<std::uint8_t> buffer(65536);
  while (auto got = receive_for(*a, buffer, 300ms)) {
    EXPECT_TRUE(*got);
  }
  EXPECT_TRUE(a->alive());
  EXPECT_EQ(a->permissions().count(denied), 1u);
  ASSERT_TRUE(run(a->ensure_permission(denied)));
  EXPECT_FALSE(receive_for(*a, buffer, 300ms));  // nothing was sent, so nothing comes back
}

TEST(TurnRelay, TcpAndTlsRelays) {
  Certificate certificate;
  Coturn server(kServerArgs, std::pair{certificate.cert, certificate.key});
  ASSERT_TRUE(server.started() && server.wait_ready());
  auto udp = allocate(server.address(), "127.0.0.1", false, false);
  ASSERT_TRUE(udp) << udp.error().code;
  auto tcp = allocate(server.address(), "127.0.0.1", true, false);
  ASSERT_TRUE(tcp) << tcp.error().code << " " << tcp.error().detail;
  TurnTlsTrust trust{certificate.cert};
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto tls = allocate(server.tls_address(), host, true, true, "p", trust);
    ASSERT_TRUE(tls) << tls.error().code << " " << tls.error().detail;
    auto got = exchange(*tls, *udp, "over tls");
    ASSERT_TRUE(got);
    EXPECT_EQ(base::as_text(got->second), "over tls");
  }
  auto got = exchange(*udp, *tcp, "to tcp");
  ASSERT_TRUE(got);
  EXPECT_EQ(base::as_text(got->second), "to tcp");

  // The server is killed: the stream ends (or is reset), and the relay stays dead.
  server.stop();
  std::vector<std::uint8_t> buffer(65536);
  auto lost = run(tcp->recv_packets(buffer));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().code == "turn_tcp_closed" || lost.error().code == "turn_tcp_recv_failed")
      << lost.error().code;
  EXPECT_FALSE(tcp->alive());
  EXPECT_EQ(run(tcp->send_to_peer(udp->relayed_addr(), base::Bytes{1})).error().code,
            "turn_closed");
  EXPECT_EQ(run(tcp->drive_timers()).error().code, "turn_closed");
}

TEST(TurnRelay, FailuresGiveTheirCodes) {
  Certificate certificate;
  Coturn server(kServerArgs, std::pair{certificate.cert, certificate.key});
  ASSERT_TRUE(server.started() && server.wait_ready());
  TurnTlsTrust trust{certificate.cert};
  webrtc::testing::UdpSocket silent;  // takes datagrams, never answers
  auto closed_port = SocketAddress{*IpAddress::parse("127.0.0.1"), webrtc::testing::free_port()};
  struct Case {
    const char* name;
    SocketAddress server;
    const char* host;
    bool tcp;
    bool tls;
    const char* password;
    TurnTlsTrust trust;
    const char* code;
  };
  const Case cases[] = {
      {"wrong password",
       server.address(),
       "127.0.0.1",
       false,
       false,
       "bad",
       {},
       "turn_allocation_failed"},
      {"silent server",
       silent.local(),
       "127.0.0.1",
       false,
       false,
       "p",
       {},
       "turn_allocation_timeout"},
      {"closed tcp port",
       closed_port,
       "127.0.0.1",
       true,
       false,
       "p",
       {},
       "turn_tcp_connect_failed"},
      {"untrusted certificate",
       server.tls_address(),
       "localhost",
       true,
       true,
       "p",
       {},
       "turn_tls_handshake_failed"},
      {"name mismatch", server.tls_address(), "other.example", true, true, "p", trust,
       "turn_tls_handshake_failed"},
      {"invalid server name", server.tls_address(), "bad_name!", true, true, "p", trust,
       "turn_tls_invalid_server_name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 1.6 s budget: two attempts of 800 ms.
    auto relay = allocate(c.server, c.host, c.tcp, c.tls, c.password, c.trust, 1600ms);
    ASSERT_FALSE(relay);
    EXPECT_EQ(relay.error().code, c.code) << relay.error().detail;
  }
}

// A TCP server that accepts and then either closes at once or says nothing; counts connections.
struct SilentStreamServer {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<asio::ip::tcp::socket> held;
  int accepted = 0;

  base::Result<TurnRelay> allocate(bool tls, bool close_at_once) {
    asio::co_spawn(
        io,
        [this, close_at_once]() -> asio::awaitable<void> {
          while (true) {
            auto [ec, socket] =
                co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) {
              co_return;
            }
            ++accepted;
            if (!close_at_once) {
              held.push_back(std::move(socket));
            }
          }
        },
        asio::detached);
    std::optional<base::Result<TurnRelay>> out;
    SocketAddress server{*IpAddress::parse("127.0.0.1"), acceptor.local_endpoint().port()};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          out.emplace(
              co_await TurnRelay::allocate(server, "127.0.0.1", true, tls, "u", "p", 1600ms));
          acceptor.close();
          held.clear();
        },
        asio::detached);
    io.run();
    return std::move(*out);
  }
};

TEST(TurnRelay, StreamFailuresDuringSetUp) {
  struct Case {
    const char* name;
    bool tls;
    bool close_at_once;
    const char* code;
    int connections;  // TLS and connect failures get no second attempt
  };
  const Case cases[] = {
      {"tcp closed during allocation", false, true, "turn_tcp_eof", 2},
      {"tcp silent", false, false, "turn_allocation_timeout", 2},
      {"tls closed during handshake", true, true, "turn_tls_handshake_failed", 1},
      {"tls silent", true, false, "turn_tls_handshake_timeout", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentStreamServer server;
    auto relay = server.allocate(c.tls, c.close_at_once);
    ASSERT_FALSE(relay);
    EXPECT_EQ(relay.error().code, c.code) << relay.error().detail;
    EXPECT_EQ(server.accepted, c.connections);
  }
}

TEST(StunDiscoverSrflx, AgainstCoturnOnAnAsioSocket) {
  Coturn server;
  ASSERT_TRUE(server.started() && server.wait_ready());
  asio::io_context io;
  asio::ip::udp::socket socket(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto local = socket.local_endpoint();
  std::optional<std::optional<SocketAddress>> mapped;
  std::optional<std::optional<SocketAddress>> silent;
  webrtc::testing::UdpSocket nobody;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        mapped = co_await stun_discover_srflx(socket, server.address(), kSrflxTimeLimit);
        silent = co_await stun_discover_srflx(socket, nobody.local(), 200ms);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(mapped && *mapped);
  EXPECT_EQ((*mapped)->port, local.port());
  EXPECT_TRUE((*mapped)->ip.is_loopback());
  ASSERT_TRUE(silent);
  EXPECT_FALSE(*silent);
}

TEST(TlsServerName, NamesAndLiterals) {
  for (const char* ok : {"turn.example.org", "localhost", "a-b.c", "127.0.0.1", "::1", "x."}) {
    EXPECT_TRUE(turn_tls_server_name(ok)) << ok;
  }
  for (const char* bad : {"", "-a.b", "a-.b", "a..b", "bad_name", "sp ace", "."}) {
    EXPECT_EQ(turn_tls_server_name(bad).error().code, "turn_tls_invalid_server_name") << bad;
  }
}

}  // namespace
}  // namespace quillmere::private_link::ice_turn

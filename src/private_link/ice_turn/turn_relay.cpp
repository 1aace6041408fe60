#include "src/private_link/ice_turn/turn_relay.hpp"

#include <openssl/ssl.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "src/private_link/ice_turn/errors.hpp"
#include "src/private_link/ice_turn/internal/asio_address.hpp"

namespace quillmere::private_link::ice_turn {

namespace turn = webrtc::turn;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kWriteLimit{3000};
constexpr std::chrono::milliseconds kMaxLoopWait{100};
constexpr std::chrono::milliseconds kMinAttempt{800};

enum class Wire { udp, tcp, tls };

// Runs `op` for at most `limit`; none when the limit came first (the operation is cancelled).
template <class T>
awaitable<std::optional<T>> timed(awaitable<T> op, std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(kTuple));
  if (result.index() == 0) {
    co_return std::get<0>(std::move(result));
  }
  co_return std::nullopt;
}

bool is_dns_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

base::Result<std::string> turn_tls_server_name(std::string_view host) {
  if (IpAddress::parse(host)) {
    return std::string(host);
  }
  std::string_view name = host;
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  if (name.empty() || name.size() > 253) {
    return base::fail(errors::kTurnTlsInvalidServerName, "length");
  }
  while (true) {
    auto dot = name.find('.');
    if (!is_dns_label(name.substr(0, dot))) {
      return base::fail(errors::kTurnTlsInvalidServerName, "label");
    }
    if (dot == std::string_view::npos) {
      return std::string(host);
    }
    name.remove_prefix(dot + 1);
  }
}

base::Result<std::shared_ptr<asio::ssl::context>> build_turn_tls_config(const TurnTlsTrust& trust) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  asio::error_code ec;
  context->set_default_verify_paths(ec);
  if (!ec && trust.extra_roots_pem_file) {
    context->load_verify_file(*trust.extra_roots_pem_file, ec);
  }
  if (!ec) {
    context->set_verify_mode(asio::ssl::verify_peer, ec);
  }
  // TLS 1.2 at least; the library's default suites and groups otherwise.
  if (ec || SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
    return base::fail(errors::kTurnTlsConfigFailed, ec ? ec.message() : "protocol version");
  }
  return context;
}

struct TurnRelay::Impl {
  Impl(asio::any_io_executor executor, Wire wire)
      : wire(wire), udp_socket(executor), tcp_socket(executor) {}

  Wire wire;
  udp::socket udp_socket;
  tcp::socket tcp_socket;
  std::shared_ptr<asio::ssl::context> tls_context;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  std::optional<turn::Client> client;  // made once the connection stands
  turn::Instant started;
  SocketAddress server;
  SocketAddress local;
  SocketAddress relayed;
  std::set<IpAddress> permissions;
  bool alive = false;

  const char* prefix() const {
    return wire == Wire::udp ? "turn_udp_" : wire == Wire::tcp ? "turn_tcp_" : "turn_tls_";
  }
  std::string code(const char* what) const { return std::string(prefix()) + what; }

  // One read from the connection: bytes and their source, an error code, or none on timeout.
  awaitable<base::Result<std::optional<std::pair<SocketAddress, std::size_t>>>> read_once(
      std::span<std::uint8_t> buffer, std::chrono::steady_clock::duration limit, bool allocating);
};

namespace {

// Binds the relay's own UDP socket: the IPv6 wildcard for an IPv6 server, 127.0.0.1 for a
// loopback server, the IPv4 wildcard otherwise.
base::Status open_udp(TurnRelay::Impl& r) {
  const char* bind_to = !r.server.ip.is_v4()        ? "[::]:0"
                        : r.server.ip.is_loopback() ? "127.0.0.1:0"
                                                    : "0.0.0.0:0";
  auto local = internal::to_udp(*SocketAddress::parse(bind_to));
  asio::error_code ec;
  r.udp_socket.open(local.protocol(), ec);
  if (!ec) {
    r.udp_socket.bind(local, ec);
  }
  if (ec) {
    return base::fail(errors::kTurnUdpBindFailed, ec.message());
  }
  auto endpoint = r.udp_socket.local_endpoint(ec);
  if (ec) {
    return base::fail(errors::kTurnLocalAddrFailed, ec.message());
  }
  r.local = internal::from_endpoint(endpoint);
  return {};
}

awaitable<base::Status> open_stream(TurnRelay::Impl& r, const std::string& host,
                                    std::chrono::milliseconds limit, const TurnTlsTrust& trust) {
  auto connected =
      co_await timed(r.tcp_socket.async_connect(internal::to_tcp(r.server), kTuple), limit);
  if (!connected) {
    co_return base::fail(errors::kTurnTcpConnectTimeout, "connect");
  }
  if (auto [ec] = *connected; ec) {
    co_return base::fail(errors::kTurnTcpConnectFailed, ec.message());
  }
  asio::error_code ec;
  r.tcp_socket.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
  auto endpoint = r.tcp_socket.local_endpoint(ec);
  if (ec) {
    co_return base::fail(errors::kTurnLocalAddrFailed, ec.message());
  }
  r.local = internal::from_endpoint(endpoint);
  if (r.wire == Wire::tcp) {
    co_return base::Status{};
  }
  auto context = build_turn_tls_config(trust);
  if (!context) {
    co_return base::fail(context.error());
  }
  auto name = turn_tls_server_name(host);
  if (!name) {
    co_return base::fail(name.error());
  }
  r.tls_context = *context;
  r.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(r.tcp_socket, *r.tls_context);
  // SNI carries names only (RFC 6066 §3); the certificate is checked against the name or IP.
  if (!IpAddress::parse(*name)) {
    SSL_set_tlsext_host_name(r.tls->native_handle(), name->c_str());
  }
  r.tls->set_verify_callback(asio::ssl::host_name_verification(*name));
  auto shaken =
      co_await timed(r.tls->async_handshake(asio::ssl::stream_base::client, kTuple), limit);
  if (!shaken) {
    co_return base::fail(errors::kTurnTlsHandshakeTimeout, "handshake");
  }
  if (auto [hec] = *shaken; hec) {
    co_return base::fail(errors::kTurnTlsHandshakeFailed, hec.message());
  }
  co_return base::Status{};
}

}  // namespace

awaitable<base::Result<std::optional<std::pair<SocketAddress, std::size_t>>>>
TurnRelay::Impl::read_once(std::span<std::uint8_t> buffer,
                           std::chrono::steady_clock::duration limit, bool allocating) {
  using Out = std::optional<std::pair<SocketAddress, std::size_t>>;
  auto space = asio::buffer(buffer.data(), buffer.size());
  if (wire == Wire::udp) {
    udp::endpoint from;
    auto got = co_await timed(udp_socket.async_receive_from(space, from, kTuple), limit);
    if (!got) {
      co_return Out{};
    }
    auto [ec, n] = *got;
    if (ec == asio::error::operation_aborted) {
      co_return Out{};  // the caller cancelled the wait
    }
    if (ec) {
      if (allocating) {
        co_return Out{};  // ignored while allocating
      }
      co_return base::fail(base::Error{code("recv_failed"), ec.message()});
    }
    co_return Out{std::pair{internal::from_endpoint(from), n}};
  }
  auto read = wire == Wire::tls ? tls->async_read_some(space, kTuple)
                                : tcp_socket.async_read_some(space, kTuple);
  auto got = co_await timed(std::move(read), limit);
  if (!got) {
    co_return Out{};
  }
  auto [ec, n] = *got;
  if (ec == asio::error::operation_aborted) {
    co_return Out{};  // the caller cancelled the wait
  }
  bool eof = ec == asio::error::eof || (ec && wire == Wire::tls && n == 0 &&
                                        ec.category() == asio::ssl::error::get_stream_category());
  if (eof) {
    co_return base::fail(base::Error{code(allocating ? "eof" : "closed"), "end of stream"});
  }
  if (ec) {
    co_return base::fail(base::Error{code("recv_failed"), ec.message()});
  }
  co_return Out{std::pair{server, n}};
}

TurnRelay::TurnRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TurnRelay::TurnRelay(TurnRelay&&) noexcept = default;
TurnRelay& TurnRelay::operator=(TurnRelay&&) noexcept = default;
TurnRelay::~TurnRelay() = default;

const SocketAddress& TurnRelay::local_addr() const {
  return impl_->local;
}
const SocketAddress& TurnRelay::relayed_addr() const {
  return impl_->relayed;
}
const std::set<IpAddress>& TurnRelay::permissions() const {
  return impl_->permissions;
}
bool TurnRelay::alive() const {
  return impl_ && impl_->alive;
}

awaitable<base::Result<TurnRelay>> TurnRelay::allocate(SocketAddress server, std::string host,
                                                       bool tcp, bool tls, std::string username,
                                                       std::string password,
                                                       std::chrono::milliseconds budget,
                                                       TurnTlsTrust trust) {
  auto attempt = std::max(budget / 2, kMinAttempt);
  auto first = co_await allocate_with_integrity(server, host, tcp, tls, username, password, attempt,
                                                turn::Integrity::sha256, trust);
  if (first) {
    co_return first;
  }
  const std::string& code = first.error().code;
  if (code.rfind("turn_tls_", 0) == 0 || code.rfind("turn_tcp_connect_", 0) == 0) {
    co_return first;  // the server cannot be reached this way; a second try would not help
  }
  co_return co_await allocate_with_integrity(server, host, tcp, tls, username, password, attempt,
                                             turn::Integrity::sha1, trust);
}

awaitable<base::Result<TurnRelay>> TurnRelay::allocate_with_integrity(
    SocketAddress server, std::string host, bool tcp, bool tls, std::string username,
    std::string password, std::chrono::milliseconds attempt_timeout, turn::Integrity integrity,
    TurnTlsTrust trust) {
  auto started = turn::Clock::now();
  Wire wire = tls ? Wire::tls : tcp ? Wire::tcp : Wire::udp;
  turn::ClientConfig config;
  config.server = server;
  config.username = std::move(username);
  config.password = std::move(password);
  config.integrity = integrity;
  config.stream = wire != Wire::udp;
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(executor, wire);
  impl->started = started;
  impl->server = server;
  // Plain statements around co_await: g++ 12 mishandles temporaries of a co_await inside ?:.
  base::Status opened;
  if (wire == Wire::udp) {
    opened = open_udp(*impl);
  } else {
    opened = co_await open_stream(*impl, host, attempt_timeout, trust);
  }
  if (!opened) {
    co_return base::fail(opened.error());
  }
  impl->client.emplace(config, turn::Clock::now());  // queues the Allocate
  TurnRelay relay(std::move(impl));
  auto deadline = turn::Clock::now() + attempt_timeout;
  std::vector<std::uint8_t> buffer(65536);
  Impl& r = *relay.impl_;
  while (true) {
    auto now = turn::Clock::now();
    r.client->handle_timeout(now);
    if (r.client->closed()) {
      co_return base::fail(errors::kTurnClosed, "client closed");
    }
    if (auto flushed = co_await relay.flush_transmits_inner(now); !flushed) {
      co_return base::fail(flushed.error());
    }
    while (auto event = r.client->poll_event()) {
      if (auto* created = std::get_if<turn::AllocationCreated>(&*event)) {
        r.relayed = created->relayed;
        r.alive = true;
        co_return std::move(relay);
      }
      if (auto* failed = std::get_if<turn::AllocationFailed>(&*event)) {
        co_return base::fail(errors::kTurnAllocationFailed, failed->code + ": " + failed->detail);
      }
    }
    if (now >= deadline) {
      co_return base::fail(errors::kTurnAllocationTimeout, "no allocation result");
    }
    auto wait = std::min<turn::Duration>(deadline - now, kMaxLoopWait);
    if (auto next = r.client->poll_timeout()) {
      wait = std::clamp<turn::Duration>(*next - now, turn::Duration::zero(), wait);
    }
    auto read = co_await r.read_once(buffer, wait, true);
    if (!read) {
      co_return base::fail(read.error());
    }
    if (*read) {
      r.client->handle_input(turn::Clock::now(), (*read)->first,
                             base::ByteView(buffer).first((*read)->second));
    }
  }
}

awaitable<base::Status> TurnRelay::write_transmit_inner(turn::Transmit transmit) {
  Impl& r = *impl_;
  auto bytes = asio::buffer(transmit.bytes);
  std::optional<std::tuple<asio::error_code, std::size_t>> done;
  if (r.wire == Wire::udp) {
    done = co_await timed(
        r.udp_socket.async_send_to(bytes, internal::to_udp(transmit.destination), kTuple),
        kWriteLimit);
  } else if (r.wire == Wire::tcp) {
    done = co_await timed(asio::async_write(r.tcp_socket, bytes, kTuple), kWriteLimit);
  } else {
    // The TLS stream hands each record to the socket as it goes: when the write completes
    // nothing is left buffered, so there is no separate flush to bound.
    done = co_await timed(asio::async_write(*r.tls, bytes, kTuple), kWriteLimit);
  }
  if (!done) {
    co_return base::fail(base::Error{r.code("send_timeout"), "write took over 3 s"});
  }
  if (auto [ec, n] = *done; ec) {
    co_return base::fail(base::Error{r.code("send_failed"), ec.message()});
  }
  co_return base::Status{};
}

awaitable<base::Status> TurnRelay::flush_transmits_inner(turn::Instant) {
  while (auto t = impl_->client->poll_transmit()) {
    auto written = co_await write_transmit_inner(std::move(*t));
    if (!written) {
      co_return written;
    }
  }
  co_return base::Status{};
}

awaitable<base::Status> TurnRelay::ensure_permission(IpAddress peer) {
  if (!alive()) {
    co_return base::fail(errors::kTurnClosed, "relay not alive");
  }
  Impl& r = *impl_;
  if (r.permissions.count(peer) != 0) {
    co_return base::Status{};
  }
  auto now = turn::Clock::now();
  if (!r.client->create_permission(now, peer)) {
    co_return base::Status{};  // refused by the client: nothing more to do
  }
  r.permissions.insert(peer);
  auto flushed = co_await flush_transmits_inner(now);
  if (!flushed) {
    r.alive = false;
  }
  co_return flushed;
}

awaitable<base::Status> TurnRelay::send_to_peer(SocketAddress peer, base::Bytes datagram) {
  if (!alive()) {
    co_return base::fail(errors::kTurnClosed, "relay not alive");
  }
  if (auto permitted = co_await ensure_permission(peer.ip); !permitted) {
    co_return permitted;
  }
  Impl& r = *impl_;
  auto now = turn::Clock::now();
  auto wrapped = r.client->send_to(now, peer, datagram);
  if (!wrapped) {
    co_return base::Status{};  // no permission installed yet: dropped
  }
  auto written = co_await write_transmit_inner(std::move(*wrapped));
  if (written) {
    written = co_await flush_transmits_inner(now);
  }
  if (!written) {
    r.alive = false;
  }
  co_return written;
}

awaitable<base::Result<TurnRelay::Packets>> TurnRelay::recv_packets(
    std::span<std::uint8_t> buffer) {
  if (!alive()) {
    co_return base::fail(errors::kTurnClosed, "relay not alive");
  }
  Impl& r = *impl_;
  std::optional<std::pair<SocketAddress, std::size_t>> got;
  while (!got) {
    auto read = co_await r.read_once(buffer, std::chrono::hours(24), false);
    if (!read) {
      r.alive = false;
      co_return base::fail(read.error());
    }
    got = *read;
    // A wait the caller gave up on (it raced us against another source) ends empty-handed.
    auto state = co_await asio::this_coro::cancellation_state;
    if (!got && state.cancelled() != asio::cancellation_type::none) {
      co_return Packets{};
    }
  }
  r.client->handle_input(turn::Clock::now(), got->first, base::ByteView(buffer).first(got->second));
  Packets packets;
  while (auto data = r.client->poll_peer_data()) {
    packets.emplace_back(data->peer, std::move(data->bytes));
  }
  while (auto event = r.client->poll_event()) {
    if (std::holds_alternative<turn::AllocationFailed>(*event)) {
      r.alive = false;
      co_return base::fail(errors::kTurnAllocationLost,
                           std::get<turn::AllocationFailed>(*event).code);
    }
  }
  co_return packets;
}

awaitable<base::Status> TurnRelay::drive_timers() {
  if (!alive()) {
    co_return base::fail(errors::kTurnClosed, "relay not alive");
  }
  Impl& r = *impl_;
  auto now = turn::Clock::now();
  r.client->handle_timeout(now);
  if (r.client->closed()) {
    r.alive = false;
    co_return base::fail(errors::kTurnClosed, "client closed");
  }
  while (auto event = r.client->poll_event()) {
    if (std::holds_alternative<turn::AllocationFailed>(*event)) {
      r.alive = false;
      co_return base::fail(errors::kTurnAllocationLost,
                           std::get<turn::AllocationFailed>(*event).code);
    }
  }
  auto flushed = co_await flush_transmits_inner(now);
  if (!flushed) {
    r.alive = false;
  }
  co_return flushed;
}

}  // namespace quillmere::private_link::ice_turn

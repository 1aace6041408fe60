#pragma once
// The session's TURN relay (RFC 8656 over UDP, TCP or TLS over TCP): the sockets, the time
// budgets, the credential attempts and the per-IP permission set around the sans-IO TURN
// client. Owned by one session actor and used from its task only, one operation at a time;
// every wait suspends that task, none blocks a thread.
//
//   auto relay = co_await TurnRelay::allocate(server, host, tcp, tls, user, pass, 4s);
//   co_await relay->send_to_peer(peer, bytes);       // permission first, then Send/ChannelData
//   auto packets = co_await relay->recv_packets(buffer);
//   co_await relay->drive_timers();                  // every 250 ms
//
// Error codes (a relay that failed stays failed; every later call gives "turn_closed"):
//   "turn_udp_bind_failed", "turn_local_addr_failed", "turn_tcp_connect_failed",
//   "turn_tcp_connect_timeout", "turn_tls_config_failed", "turn_tls_invalid_server_name",
//   "turn_tls_handshake_failed", "turn_tls_handshake_timeout", "turn_allocation_failed",
//   "turn_allocation_timeout", "turn_tcp_eof", "turn_tls_eof", "turn_tcp_recv_failed",
//   "turn_tls_recv_failed", "turn_udp_recv_failed", "turn_tcp_closed", "turn_tls_closed",
//   "turn_allocation_lost", "turn_closed", "turn_udp_send_timeout", "turn_tcp_send_timeout",
//   "turn_tls_send_timeout", "turn_udp_send_failed", "turn_tcp_send_failed",
//   "turn_tls_send_failed".

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/stun/socket_address.hpp"
#include "platform/webrtc/turn/client.hpp"

namespace quillmere::private_link::ice_turn {

using webrtc::stun::IpAddress;
using webrtc::stun::SocketAddress;

// Where TLS trust comes from: the system's web PKI roots, plus (for a private deployment or a
// test) the certificates of one PEM file. Nothing else is trusted.
struct TurnTlsTrust {
  std::optional<std::string> extra_roots_pem_file;
};

// A fresh TLS client configuration: system roots (plus `trust`), peer verification on, the
// library's default protocol versions and cipher suites, no client certificate. Fails with
// "turn_tls_config_failed".
[[nodiscard]] base::Result<std::shared_ptr<asio::ssl::context>> build_turn_tls_config(
    const TurnTlsTrust& trust = {});

// The TLS server name for a URL host: an IP literal or a valid DNS name (RFC 1123 labels).
// Fails with "turn_tls_invalid_server_name".
[[nodiscard]] base::Result<std::string> turn_tls_server_name(std::string_view host);

class TurnRelay {
 public:
  using Packets = std::vector<std::pair<SocketAddress, base::Bytes>>;

  TurnRelay(TurnRelay&&) noexcept;
  TurnRelay& operator=(TurnRelay&&) noexcept;
  ~TurnRelay();

  // Two attempts, each limited to max(budget / 2, 800 ms): SHA-256 integrity, then SHA-1
  // unless the first failure was a TLS or TCP connect error.
  static asio::awaitable<base::Result<TurnRelay>> allocate(SocketAddress server, std::string host,
                                                           bool tcp, bool tls, std::string username,
                                                           std::string password,
                                                           std::chrono::milliseconds budget,
                                                           TurnTlsTrust trust = {});
  static asio::awaitable<base::Result<TurnRelay>> allocate_with_integrity(
      SocketAddress server, std::string host, bool tcp, bool tls, std::string username,
      std::string password, std::chrono::milliseconds attempt_timeout,
      webrtc::turn::Integrity integrity, TurnTlsTrust trust = {});

  // Asks once per peer IP (RFC 8656 permissions are per IP, whatever the port).
  asio::awaitable<base::Status> ensure_permission(IpAddress peer);
  // Permission, then the datagram as a Send indication or ChannelData. A datagram the client
  // refuses (no permission installed yet) is dropped without error.
  asio::awaitable<base::Status> send_to_peer(SocketAddress peer, base::Bytes datagram);
  // Waits for the next read from the server and returns the peer data it carried (possibly
  // none). Only datagrams from the server's address count on UDP.
  asio::awaitable<base::Result<Packets>> recv_packets(std::span<std::uint8_t> buffer);
  // Refreshes, permission and channel renewals, retransmissions.
  asio::awaitable<base::Status> drive_timers();
  asio::awaitable<base::Status> flush_transmits_inner(webrtc::turn::Instant now);
  asio::awaitable<base::Status> write_transmit_inner(webrtc::turn::Transmit transmit);

  const SocketAddress& local_addr() const;
  const SocketAddress& relayed_addr() const;
  const std::set<IpAddress>& permissions() const;
  bool alive() const;

  // Opaque; defined in the .cpp only.
  struct Impl;

 private:
  explicit TurnRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::private_link::ice_turn

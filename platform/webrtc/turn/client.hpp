#pragma once
// A sans-IO TURN client (RFC 8656) for one allocation with UDP relaying, on the STUN codec.
// It owns no socket, thread or clock: the caller feeds it what the server sends and the current
// instant, and takes out messages to write, peer data, events and the next timer. One thread
// at a time may call it.
//
//   Client client(config, now);          // queues the first Allocate
//   loop:
//     while (auto t = client.poll_transmit()) write t->bytes to t->destination
//     client.handle_input(now, from, bytes)  or  client.handle_timeout(now)
//     while (auto e = client.poll_event()) ...   // AllocationCreated, AllocationFailed, ...
//     while (auto d = client.poll_peer_data()) ...
//   client.create_permission(now, peer_ip); client.send_to(now, peer, bytes);
//
// Long-term credentials (RFC 8489 §9.2): the first Allocate goes without them; a 401 with
// REALM and NONCE is answered once with them, a 438 renews the nonce. Exactly one integrity
// algorithm per client: MESSAGE-INTEGRITY-SHA256 or MESSAGE-INTEGRITY.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/stun/message.hpp"
#include "platform/webrtc/stun/socket_address.hpp"
#include "platform/webrtc/turn/channel_data.hpp"

namespace webrtc::turn {

using stun::IpAddress;
using stun::SocketAddress;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

enum class Integrity : std::uint8_t { sha256, sha1 };

struct ClientConfig {
  SocketAddress server;
  std::string username;
  std::string password;  // never logged
  Integrity integrity = Integrity::sha256;
  // A byte stream (TCP or TLS): no retransmissions, padded ChannelData, framed input.
  bool stream = false;
  // RFC 8489 §6.2.1: RTO doubling from `initial_rto`, `max_transmits` sends, the last wait
  // `last_wait_factor` times the RTO. On a stream, one send and `stream_timeout`.
  Duration initial_rto = std::chrono::milliseconds(500);
  int max_transmits = 7;
  int last_wait_factor = 16;
  Duration stream_timeout = std::chrono::milliseconds(39500);
  // Permissions last 300 s and channels 600 s (RFC 8656 §9, §12); renewed this long before.
  Duration renew_margin = std::chrono::seconds(60);
  // Bind a channel for a peer on its first datagram (RFC 8656 §12): 4 bytes of overhead
  // instead of 36.
  bool use_channels = true;
  std::size_t max_permissions = 64;
};

struct Transmit {
  SocketAddress destination;  // always the server
  base::Bytes bytes;
};

struct PeerData {
  SocketAddress peer;
  base::Bytes bytes;
};

struct AllocationCreated {
  SocketAddress relayed;
  SocketAddress mapped;
  Duration lifetime;
};
// Before creation: the allocation did not happen. After: it was lost (refresh refused or
// expired). `code` is one of errors.hpp; `detail` carries the server's error code and reason.
struct AllocationFailed {
  std::string code;
  std::string detail;
};
struct PermissionCreated {
  IpAddress peer;
};
struct PermissionFailed {
  IpAddress peer;
};
struct ChannelBound {
  SocketAddress peer;
  std::uint16_t channel;
};

using Event = std::variant<AllocationCreated, AllocationFailed, PermissionCreated, PermissionFailed,
                           ChannelBound>;

class Client {
 public:
  Client(ClientConfig config, Instant now);

  // Input from the server: one datagram on UDP (anything not from `server` is ignored), or the
  // next bytes of the stream. A stream that cannot be framed closes the client.
  void handle_input(Instant now, const SocketAddress& from, base::ByteView bytes);
  // Retransmissions, transaction timeouts, refreshes of the allocation, permissions, channels.
  void handle_timeout(Instant now);

  // Asks for a permission for `peer` (RFC 8656 §9). False (nothing queued) when there is no
  // allocation, the client is closed, or the permission limit is reached. Asking again for an
  // IP already known is accepted and queues nothing.
  bool create_permission(Instant now, const IpAddress& peer);
  // Wraps `data` for `peer`: ChannelData when a channel is bound, else a Send indication. None
  // when the client refuses: no allocation, or no installed permission for the peer's IP.
  std::optional<Transmit> send_to(Instant now, const SocketAddress& peer, base::ByteView data);

  std::optional<Transmit> poll_transmit();
  std::optional<Event> poll_event();
  std::optional<PeerData> poll_peer_data();
  // The next instant for handle_timeout; none when closed or idle.
  std::optional<Instant> poll_timeout() const;

  bool closed() const { return closed_; }
  bool allocated() const { return relayed_.has_value(); }
  std::optional<SocketAddress> relayed_address() const { return relayed_; }
  std::optional<SocketAddress> mapped_address() const { return mapped_; }
  // Sends a Refresh with lifetime 0 (deallocation, RFC 8656 §7) when allocated, then closes.
  void close(Instant now);

 private:
  enum class Kind : std::uint8_t { allocate, refresh, permission, channel_bind };

  struct Request {
    Kind kind = Kind::allocate;
    IpAddress peer_ip;   // permission
    SocketAddress peer;  // channel_bind
    std::uint16_t channel = 0;
    bool deallocate = false;  // refresh with lifetime 0
  };

  struct Transaction {
    Request request;
    base::Bytes bytes;
    Instant deadline;
    Duration rto{};
    int transmits = 0;
    int challenges = 0;  // 401/438 answered for this request
  };

  struct Permission {
    bool installed = false;
    bool failed = false;
    bool pending = false;
    Instant expires;
  };

  struct Channel {
    std::uint16_t number = 0;
    bool bound = false;
    bool pending = false;
    Instant expires;
  };

  void send_request(Instant now, Request request, int challenges);
  base::Bytes build(const Request& request, const stun::TransactionId& id) const;
  void handle_message(Instant now, base::ByteView bytes);
  void handle_channel_data(base::ByteView bytes);
  void handle_indication(const stun::Message& message);
  void handle_response(Instant now, const stun::Message& message);
  bool take_challenge(const stun::Message& message);
  bool verify(const stun::Message& message) const;
  void on_success(Instant now, const Transaction& t, const stun::Message& message);
  void on_failure(Instant now, const Transaction& t, const std::string& detail);
  void fail_allocation(base::ErrorCode code, std::string detail);
  void renew(Instant now);
  Duration last_wait(const Transaction& t) const;

  ClientConfig config_;
  bool closed_ = false;
  bool failed_ = false;
  std::optional<std::string> realm_;
  std::optional<std::string> nonce_;
  std::optional<base::Bytes> password_algorithms_;  // echoed as the server sent them
  base::SecretBytes key_;
  std::uint16_t chosen_algorithm_ = stun::kPasswordAlgorithmMd5;
  std::optional<SocketAddress> relayed_;
  std::optional<SocketAddress> mapped_;
  Instant expires_;
  Instant refresh_at_;
  bool refresh_pending_ = false;
  std::map<IpAddress, Permission> permissions_;
  std::map<SocketAddress, Channel> channels_;
  std::map<std::uint16_t, SocketAddress> channel_peers_;
  std::uint16_t next_channel_ = kMinChannel;
  std::map<stun::TransactionId, Transaction> transactions_;
  std::deque<Transmit> transmits_;
  std::deque<Event> events_;
  std::deque<PeerData> peer_data_;
  StreamFramer framer_;
};

}  // namespace webrtc::turn

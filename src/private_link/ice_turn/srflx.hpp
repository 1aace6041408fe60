#pragma once
// The server-reflexive Binding transaction (RFC 8489 §6), sans-IO: the caller sends
// `request()` once from the session's UDP socket, receives into a 1,500-byte buffer until
// `kSrflxTimeLimit` has passed, and hands every datagram to `accept`. There is no retransmission.
//
//   auto probe = SrflxProbe::start(server);        // Result<SrflxProbe>
//   send(socket, probe->request(), server);
//   until deadline: if (auto mapped = probe->accept(from, bytes)) return mapped;

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <optional>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/stun/message.hpp"
#include "platform/webrtc/stun/socket_address.hpp"

namespace quillmere::private_link::ice_turn {

using webrtc::stun::SocketAddress;

inline constexpr std::chrono::milliseconds kSrflxTimeLimit{800};
inline constexpr std::size_t kSrflxReceiveBuffer = 1500;

class SrflxProbe {
 public:
  // A Binding request with a fresh transaction id and no attributes. Fails with
  // "stun_random_failed".
  [[nodiscard]] static base::Result<SrflxProbe> start(const SocketAddress& server);

  // The 20-byte request to send.
  const base::Bytes& request() const { return request_; }
  const webrtc::stun::TransactionId& transaction_id() const { return id_; }

  // The mapped address when `datagram` came from exactly the server's address and port, parses
  // as STUN, carries our transaction id, is a success response and has XOR-MAPPED-ADDRESS;
  // none otherwise (the caller keeps waiting).
  std::optional<SocketAddress> accept(const SocketAddress& from, base::ByteView datagram) const;

 private:
  SrflxProbe(SocketAddress server, webrtc::stun::TransactionId id, base::Bytes request)
      : server_(server), id_(id), request_(std::move(request)) {}

  SocketAddress server_;
  webrtc::stun::TransactionId id_;
  base::Bytes request_;
};

// The whole transaction on the session's UDP socket: one send, then datagrams until the time
// limit (the session passes kSrflxTimeLimit). None when the send fails or nothing valid came.
// Runs on the socket's owner task while nothing else reads from the socket; suspends.
asio::awaitable<std::optional<SocketAddress>> stun_discover_srflx(asio::ip::udp::socket& socket,
                                                                  SocketAddress server,
                                                                  std::chrono::milliseconds limit);

}  // namespace quillmere::private_link::ice_turn

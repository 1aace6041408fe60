// Start-up of a session actor: host sockets, server-reflexive and relayed candidates, strictly
// one step after another, then the candidates handed to the stack before any SDP exists
// (non-trickle ICE, RFC 8445 §5.1).

#include <sys/socket.h>

#include <asio/this_coro.hpp>
#include <cstring>
#include <set>

#include "src/private_link/ice_turn/ice_url.hpp"
#include "src/private_link/ice_turn/local_addresses.hpp"
#include "src/private_link/ice_turn/resolve.hpp"
#include "src/private_link/ice_turn/srflx.hpp"
#include "src/private_link/webrtc_actor/errors.hpp"
#include "src/private_link/webrtc_actor/internal/actor.hpp"
#include "src/private_link/webrtc_io/stack_io.hpp"

namespace quillmere::private_link::webrtc_actor::internal {
namespace {

// The (host, port) of a URL that may be probed with a Binding request: STUN, or TURN over
// UDP, which answers Binding requests too.
std::optional<std::pair<std::string, std::uint16_t>> stun_target(const std::string& url) {
  auto parsed = ice_turn::parse_ice_url(url);
  if (!parsed) {
    return std::nullopt;
  }
  if (auto* stun = std::get_if<ice_turn::Stun>(&*parsed)) {
    return std::pair{stun->host, stun->port};
  }
  const auto& turn = std::get<ice_turn::Turn>(*parsed);
  if (turn.tcp || turn.tls) {
    return std::nullopt;
  }
  return std::pair{turn.host, turn.port};
}

}  // namespace

asio::ip::udp::endpoint to_endpoint(const SocketAddress& address) {
  sockaddr_storage storage{};
  std::size_t length = address.to_sockaddr(storage);
  asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, length);
  endpoint.resize(length);
  return endpoint;
}

std::optional<SocketAddress> from_endpoint(const asio::ip::udp::endpoint& endpoint) {
  return SocketAddress::from_sockaddr(endpoint.data(), endpoint.size());
}

void SessionActor::gather_host_candidates() {
  std::uint16_t preference = 65535;
  for (const auto& ip : ice_turn::discover_local_ipv4s()) {
    SocketAddress wanted{ip, 0};
    asio::ip::udp::socket socket(executor_);
    asio::error_code error;
    auto endpoint = to_endpoint(wanted);
    socket.open(endpoint.protocol(), error);
    if (!error) {
      socket.bind(endpoint, error);
    }
    if (!error) {
      // The SCTP window is 1 MiB; a kernel queue smaller than that drops a fast peer's bursts
      // and the association halves its rate for each loss. A refusal only leaves the default.
      asio::error_code ignored;
      socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ignored);
      socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
    }
    std::optional<SocketAddress> local;
    if (!error) {
      local = from_endpoint(socket.local_endpoint(error));
    }
    if (error || !local) {
      continue;  // fewer candidates; the socket closes here
    }
    candidates_.push_back(webrtc::ice::make_host_candidate(*local, preference--));
    local_types_[*local] = "host";
    sockets_.push_back(HostSocket{*local, std::move(socket), {}});
  }
}

HostSocket* SessionActor::socket_towards(const SocketAddress& server) {
  if (sockets_.empty()) {
    return nullptr;
  }
  bool loopback = server.ip.is_loopback();
  for (auto& socket : sockets_) {
    if (socket.local.ip.is_loopback() == loopback) {
      return &socket;
    }
  }
  return &sockets_.front();
}

asio::awaitable<void> SessionActor::gather_srflx_candidates() {
  std::set<std::pair<std::string, std::uint16_t>> probed;
  for (const auto& server : options_.ice_servers) {
    for (const auto& url : server.urls) {
      auto target = stun_target(url);
      if (!target || !probed.insert(*target).second) {
        continue;
      }
      auto resolving = ice_turn::resolve_socket_addr(target->first, target->second);
      auto address = co_await std::move(resolving);
      HostSocket* socket = address ? socket_towards(*address) : nullptr;
      if (socket == nullptr) {
        continue;
      }
      auto probe =
          ice_turn::stun_discover_srflx(socket->socket, *address, ice_turn::kSrflxTimeLimit);
      auto mapped = co_await std::move(probe);
      if (!mapped || *mapped == socket->local) {
        continue;
      }
      candidates_.push_back(webrtc::ice::make_srflx_candidate(*mapped, socket->local, *address));
      local_types_[*mapped] = "srflx";
    }
  }
}

asio::awaitable<void> SessionActor::gather_relay_candidate() {
  for (const auto& server : options_.ice_servers) {
    if (!server.has_credential()) {
      continue;
    }
    for (const auto& url : server.urls) {
      auto parsed = ice_turn::parse_ice_url(url);
      if (!parsed || !std::holds_alternative<ice_turn::Turn>(*parsed)) {
        continue;
      }
      const auto& turn = std::get<ice_turn::Turn>(*parsed);
      auto resolving = ice_turn::resolve_socket_addr(turn.host, turn.port);
      auto address = co_await std::move(resolving);
      if (!address) {
        last_turn_error_ = address.error().code;
        continue;
      }
      auto allocating =
          ice_turn::TurnRelay::allocate(*address, turn.host, turn.tcp, turn.tls, *server.username,
                                        *server.credential, kTurnAllocateBudget, turn_trust_);
      auto relay = co_await std::move(allocating);
      if (!relay) {
        last_turn_error_ = relay.error().code;
        continue;
      }
      const SocketAddress relayed = relay->relayed_addr();
      candidates_.push_back(
          webrtc::ice::make_relay_candidate(relayed, relay->local_addr(), *address));
      local_types_[relayed] = "relay";
      relay_.emplace(std::move(*relay));
      co_return;
    }
  }
}

asio::awaitable<base::Status> SessionActor::start_up() {
  if (!relay_only_) {
    gather_host_candidates();
  }
  // A relay-only session must not reveal its addresses to a STUN server either.
  if (!relay_only_) {
    auto srflx = gather_srflx_candidates();
    co_await std::move(srflx);
  }
  auto relayed = gather_relay_candidate();
  co_await std::move(relayed);
  if (relay_only_ && !relay_) {
    co_return base::fail(last_turn_error_ ? base::Error{*last_turn_error_}
                                          : base::Error{errors::kTurnRelayUnavailable});
  }
  if (!relay_only_ && sockets_.empty() && !relay_) {
    co_return base::fail(errors::kNoIceCandidates);
  }
  std::vector<webrtc::ice::Candidate> candidates;
  candidates.swap(candidates_);
  for (auto& candidate : candidates) {
    if (auto added = webrtc_io::add_initial_candidate(*rtc_, std::move(candidate)); !added) {
      co_return added;
    }
  }
  co_return base::Status{};
}

}  // namespace quillmere::private_link::webrtc_actor::internal

#include "src/private_link/ice_turn/srflx.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/private_link/ice_turn/internal/asio_address.hpp"

namespace quillmere::private_link::ice_turn {

namespace stun = webrtc::stun;

base::Result<SrflxProbe> SrflxProbe::start(const SocketAddress& server) {
  auto id = stun::random_transaction_id();
  if (!id) {
    return base::fail(id.error());
  }
  auto request =
      stun::MessageBuilder(stun::method::kBinding, stun::MessageClass::request, *id).finish();
  return SrflxProbe(server, *id, std::move(request));
}

std::optional<SocketAddress> SrflxProbe::accept(const SocketAddress& from,
                                                base::ByteView datagram) const {
  if (from != server_ || datagram.size() > kSrflxReceiveBuffer) {
    return std::nullopt;
  }
  auto message = stun::parse_message(datagram, stun::ParseLimits{kSrflxReceiveBuffer, 64});
  if (!message || message->transaction_id != id_ ||
      message->message_class != stun::MessageClass::success_response) {
    return std::nullopt;
  }
  return message->xor_address(stun::attr::kXorMappedAddress);
}

asio::awaitable<std::optional<SocketAddress>> stun_discover_srflx(asio::ip::udp::socket& socket,
                                                                  SocketAddress server,
                                                                  std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  auto probe = SrflxProbe::start(server);
  if (!probe) {
    co_return std::nullopt;
  }
  auto [sent, n] = co_await socket.async_send_to(asio::buffer(probe->request()),
                                                 internal::to_udp(server), kTuple);
  if (sent) {
    co_return std::nullopt;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::uint8_t> buffer(kSrflxReceiveBuffer);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  while (std::chrono::steady_clock::now() < deadline) {
    asio::ip::udp::endpoint from;
    auto got = co_await (socket.async_receive_from(asio::buffer(buffer), from, kTuple) ||
                         timer.async_wait(kTuple));
    if (got.index() == 1) {
      break;  // the deadline
    }
    auto [ec, size] = std::get<0>(got);
    if (ec) {
      continue;  // a receive error (for example an ICMP report) is not an answer
    }
    if (auto mapped =
            probe->accept(internal::from_endpoint(from), base::ByteView(buffer).first(size))) {
      co_return mapped;
    }
  }
  co_return std::nullopt;
}

}  // namespace quillmere::private_link::ice_turn

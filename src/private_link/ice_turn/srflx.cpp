#include "src/private_link/ice_turn/srflx.hpp"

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

}  // namespace quillmere::private_link::ice_turn

// Hostile server input through an allocated TURN client, as datagrams and as a byte stream.

#include <cstddef>
#include <cstdint>

#include "platform/webrtc/stun/credentials.hpp"
#include "platform/webrtc/turn/client.hpp"

namespace {

using namespace webrtc;

turn::Client allocated(bool stream, turn::Instant now) {
  turn::ClientConfig c;
  c.server = *stun::SocketAddress::parse("192.0.2.10:3478");
  c.username = "user";
  c.password = "pass";
  c.integrity = turn::Integrity::sha1;
  c.stream = stream;
  turn::Client client(c, now);
  auto first = stun::parse_message(client.poll_transmit()->bytes);
  auto challenge =
      stun::MessageBuilder(first->method, stun::MessageClass::error_response, first->transaction_id)
          .add_error_code(401, "Unauthorized")
          .add_text(stun::attr::kNonce, "n")
          .add_text(stun::attr::kRealm, "realm")
          .finish();
  client.handle_input(now, c.server, challenge);
  auto second = stun::parse_message(client.poll_transmit()->bytes);
  auto key = stun::long_term_key(stun::kPasswordAlgorithmMd5, "user", "realm", "pass");
  auto ok = stun::MessageBuilder(second->method, stun::MessageClass::success_response,
                                 second->transaction_id)
                .add_xor_address(stun::attr::kXorRelayedAddress,
                                 *stun::SocketAddress::parse("192.0.2.10:50000"))
                .add_message_integrity(key->view())
                .finish();
  client.handle_input(now, c.server, ok);
  client.create_permission(now, *stun::IpAddress::parse("198.51.100.5"));
  return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  turn::Instant now{std::chrono::seconds(100)};
  base::ByteView bytes(data, size);
  for (bool stream : {false, true}) {
    auto client = allocated(stream, now);
    auto server = *stun::SocketAddress::parse("192.0.2.10:3478");
    // On a stream, split the input in two to exercise reassembly.
    client.handle_input(now, server, bytes.first(size / 2));
    client.handle_input(now, server, bytes.subspan(size / 2));
    while (client.poll_peer_data() || client.poll_event() || client.poll_transmit()) {
    }
    (void)turn::parse_channel_data(bytes);
  }
  return 0;
}

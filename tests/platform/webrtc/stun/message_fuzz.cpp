// Hostile datagrams through the parser and every typed reader.

#include <cstddef>
#include <cstdint>

#include "platform/webrtc/stun/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace webrtc::stun;
  base::ByteView bytes(data, size);
  (void)looks_like_stun(bytes);
  (void)framed_size(bytes);
  auto message = parse_message(bytes, ParseLimits{1500, 32});
  if (!message) {
    return 0;
  }
  static const std::uint8_t key[] = {'k', 'e', 'y'};
  (void)message->verify_message_integrity(key);
  (void)message->verify_message_integrity_sha256(key);
  (void)message->verify_fingerprint();
  (void)message->xor_address(attr::kXorMappedAddress);
  (void)message->xor_address(attr::kXorPeerAddress);
  (void)message->mapped_address();
  (void)message->error_code();
  (void)message->password_algorithms();
  (void)message->unknown_attributes();
  (void)message->u32(attr::kPriority);
  (void)message->u64(attr::kIceControlling);
  (void)message->text(attr::kUsername);
  return 0;
}

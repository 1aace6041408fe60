#include "src/remote_desktop/pointer_packet.hpp"

#include <bit>

#include "src/remote_desktop/errors.hpp"

namespace quillmere::remote_desktop::wire {
namespace {

void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

std::uint32_t get_u32(const std::uint8_t* in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | in[i];
  }
  return v;
}

bool in_unit_range(float v) {
  return v >= 0.0f && v <= 1.0f;
}

}  // namespace

std::array<std::uint8_t, kPointerPacketSize> encode_pointer_move(const PointerPacket& packet) {
  std::array<std::uint8_t, kPointerPacketSize> out{};
  out[0] = kPointerPacketType;
  put_u32(&out[1], packet.sequence);
  put_u32(&out[5], std::bit_cast<std::uint32_t>(packet.x));
  put_u32(&out[9], std::bit_cast<std::uint32_t>(packet.y));
  return out;
}

base::Result<PointerPacket> decode_pointer_move(base::ByteView message) {
  if (message.size() != kPointerPacketSize || message[0] != kPointerPacketType) {
    return base::fail(errors::kInvalidPointer, "bad length or type");
  }
  PointerPacket packet;
  packet.sequence = get_u32(&message[1]);
  packet.x = std::bit_cast<float>(get_u32(&message[5]));
  packet.y = std::bit_cast<float>(get_u32(&message[9]));
  if (!in_unit_range(packet.x) || !in_unit_range(packet.y)) {
    return base::fail(errors::kInvalidPointer, "position outside 0..1");
  }
  return packet;
}

bool PointerSequenceFilter::accept(std::uint32_t sequence) {
  // C++20 makes the unsigned-to-signed conversion modular, giving the signed difference.
  if (last_ && static_cast<std::int32_t>(sequence - *last_) < 1) {
    return false;
  }
  last_ = sequence;
  return true;
}

}  // namespace quillmere::remote_desktop::wire

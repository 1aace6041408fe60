#pragma once
// Pointer moves on the unordered, unreliable pointer channel: one 13-byte binary message each,
// little-endian: type (1 byte, always 1), sequence (u32), x (f32), y (f32), x and y fractions
// 0..1 of the remote picture from its top-left corner.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace quillmere::remote_desktop::wire {

inline constexpr std::size_t kPointerPacketSize = 13;
inline constexpr std::uint8_t kPointerPacketType = 1;

struct PointerPacket {
  std::uint32_t sequence = 0;
  float x = 0, y = 0;
  friend bool operator==(const PointerPacket&, const PointerPacket&) = default;
};

// The packet's bytes; the values are written as given. Pure.
std::array<std::uint8_t, kPointerPacketSize> encode_pointer_move(const PointerPacket& packet);

// Reads one pointer-channel message. Fails with "invalid_pointer" unless it is exactly 13
// bytes, of type 1, with x and y each within 0..1 inclusive (NaN is outside). Pure.
[[nodiscard]] base::Result<PointerPacket> decode_pointer_move(base::ByteView message);

// The writer's numbering: each packet carries one more than the number of packets the channel
// has accepted so far (the first carries 1), wrapping at 2^32. A packet the channel could not
// take yet is retried with the same number; one whose write failed leaves the count as it was.
// Owned by the session actor; not thread-safe.
class PointerSequenceCounter {
 public:
  explicit PointerSequenceCounter(std::uint32_t accepted = 0) : accepted_(accepted) {}
  std::uint32_t next() const { return accepted_ + 1; }
  // Call once the channel has taken the packet numbered `next()`.
  void accepted() { ++accepted_; }

 private:
  std::uint32_t accepted_;
};

// The reader's filter against late, repeated and reordered packets: a sequence is taken when
// none has been taken yet or when it is ahead of the last one taken by a signed 32-bit
// difference of at least 1, so the writer's wrap-around is harmless. Owned by the session
// actor; not thread-safe.
class PointerSequenceFilter {
 public:
  // True, and remembered, when `sequence` is newer than every one accepted before.
  bool accept(std::uint32_t sequence);

 private:
  std::optional<std::uint32_t> last_;
};

}  // namespace quillmere::remote_desktop::wire

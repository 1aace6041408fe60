#pragma once
// ChannelData messages (RFC 8656 §12.4) and the framing of STUN and ChannelData on a byte
// stream (RFC 8656 §12.5). Pure functions and a bounded buffer; one thread at a time.

#include <cstdint>
#include <optional>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace webrtc::turn {

inline constexpr std::uint16_t kMinChannel = 0x4000;
inline constexpr std::uint16_t kMaxChannel = 0x4FFF;  // RFC 8656 §12

struct ChannelData {
  std::uint16_t channel = 0;
  base::ByteView data;  // points into the parsed bytes
};

// First two bits 01 (RFC 7983 range 64..79 of the first byte, widened to the 0x4000-0x7FFF
// numbers RFC 8656 reserves for channels).
bool is_channel_data(base::ByteView bytes);

// Parses one ChannelData message; `bytes` may hold padding after the data (required on
// streams, allowed on UDP). Fails with "turn_bad_channel_data".
[[nodiscard]] base::Result<ChannelData> parse_channel_data(base::ByteView bytes);

// Builds one message; `pad` adds zero bytes up to a multiple of four (streams).
base::Bytes make_channel_data(std::uint16_t channel, base::ByteView data, bool pad);

// Collects stream bytes and hands out whole STUN or ChannelData messages. Bounded: more than
// `capacity` buffered bytes, or a leading byte that starts neither kind, fails with
// "turn_stream_framing" and the framer stays failed.
class StreamFramer {
 public:
  explicit StreamFramer(std::size_t capacity = 4 * 65536 + 8) : capacity_(capacity) {}

  [[nodiscard]] base::Status push(base::ByteView bytes);
  // The next whole message (a ChannelData message includes its padding), or none when more
  // bytes are needed. Fails with "turn_stream_framing".
  [[nodiscard]] base::Result<std::optional<base::Bytes>> next();

 private:
  std::size_t capacity_;
  base::Bytes buffer_;
  std::size_t start_ = 0;
  bool failed_ = false;
};

}  // namespace webrtc::turn

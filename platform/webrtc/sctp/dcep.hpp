#pragma once
// Data Channel Establishment Protocol messages (RFC 8832 §5): the codec only, no state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/sctp/channel.hpp"

namespace webrtc::sctp {

// Payload protocol identifier of DCEP messages (RFC 8832 §8.1).
inline constexpr std::uint32_t kPpidDcep = 50;

// DATA_CHANNEL_OPEN (RFC 8832 §5.1). `reliability` is the raw parameter: retransmissions or
// milliseconds depending on the channel type; ignored for reliable types.
struct DcepOpen {
  bool ordered = true;
  enum class Reliability { reliable, rexmit, timed } reliability_kind = Reliability::reliable;
  std::uint32_t reliability = 0;
  std::uint16_t priority = 0;
  std::string label;
  std::string protocol;

  friend bool operator==(const DcepOpen&, const DcepOpen&) = default;
};

// DATA_CHANNEL_ACK (RFC 8832 §5.2): the message type byte alone.
struct DcepAck {
  friend bool operator==(const DcepAck&, const DcepAck&) = default;
};

using DcepMessage = std::variant<DcepOpen, DcepAck>;

// Largest message `parse_dcep` takes by default: the fixed header plus two 16-bit lengths.
inline constexpr std::size_t kMaxDcepSize = 12 + 2 * 65535;

// Parses one DCEP message. Any thread. Fails with "dcep_too_long" above `max_size`,
// "dcep_too_short", "dcep_trailing_bytes", "dcep_bad_type", "dcep_bad_channel_type" or
// "dcep_bad_text" (label or protocol not UTF-8). An ACK must be exactly one byte.
[[nodiscard]] base::Result<DcepMessage> parse_dcep(base::ByteView bytes,
                                                   std::size_t max_size = kMaxDcepSize);

// Encodes an OPEN; fails with "dcep_too_long" when the label or protocol exceeds 65535 bytes.
[[nodiscard]] base::Result<base::Bytes> encode_dcep_open(const DcepOpen& open);

base::Bytes encode_dcep_ack();

// The OPEN that announces a channel with these settings (label, protocol, order, limits).
DcepOpen dcep_open_for(const ChannelConfig& config);

// The settings a channel opened by the peer's OPEN gets (no stream id, not negotiated).
ChannelConfig channel_config_from(const DcepOpen& open);

}  // namespace webrtc::sctp

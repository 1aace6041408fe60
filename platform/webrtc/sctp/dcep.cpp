#include "platform/webrtc/sctp/dcep.hpp"

#include <algorithm>

#include "platform/base/utf8.hpp"
#include "platform/webrtc/sctp/errors.hpp"

namespace webrtc::sctp {
namespace {

// RFC 8832 §8.2.1 message types and §8.2.2 channel types.
constexpr std::uint8_t kTypeAck = 0x02;
constexpr std::uint8_t kTypeOpen = 0x03;
constexpr std::uint8_t kUnorderedBit = 0x80;
constexpr std::size_t kOpenHeaderSize = 12;

std::uint16_t read_u16(base::ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t read_u32(base::ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

void put_u16(base::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(base::Bytes& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
  put_u16(out, static_cast<std::uint16_t>(v));
}

base::Result<DcepOpen::Reliability> reliability_of(std::uint8_t channel_type) {
  switch (channel_type & ~kUnorderedBit) {
    case 0x00:
      return DcepOpen::Reliability::reliable;
    case 0x01:
      return DcepOpen::Reliability::rexmit;
    case 0x02:
      return DcepOpen::Reliability::timed;
    default:
      return base::fail(errors::kDcepBadChannelType,
                        "channel type " + std::to_string(channel_type));
  }
}

base::Result<DcepMessage> parse_open(base::ByteView b) {
  if (b.size() < kOpenHeaderSize) {
    return base::fail(errors::kDcepTooShort, "open header");
  }
  auto kind = reliability_of(b[1]);
  if (!kind) {
    return base::fail(kind.error());
  }
  const std::size_t label_len = read_u16(b, 8);
  const std::size_t protocol_len = read_u16(b, 10);
  const std::size_t want = kOpenHeaderSize + label_len + protocol_len;
  if (b.size() < want) {
    return base::fail(errors::kDcepTooShort, "label and protocol");
  }
  if (b.size() > want) {
    return base::fail(errors::kDcepTrailingBytes, std::to_string(b.size() - want) + " bytes");
  }
  DcepOpen open;
  open.ordered = (b[1] & kUnorderedBit) == 0;
  open.reliability_kind = *kind;
  open.priority = read_u16(b, 2);
  open.reliability = read_u32(b, 4);
  open.label = std::string(base::as_text(b.subspan(kOpenHeaderSize, label_len)));
  open.protocol = std::string(base::as_text(b.subspan(kOpenHeaderSize + label_len, protocol_len)));
  if (!base::is_valid_utf8(open.label) || !base::is_valid_utf8(open.protocol)) {
    return base::fail(errors::kDcepBadText, "label or protocol");
  }
  return open;
}

}  // namespace

base::Result<DcepMessage> parse_dcep(base::ByteView bytes, std::size_t max_size) {
  if (bytes.size() > max_size) {
    return base::fail(errors::kDcepTooLong, std::to_string(bytes.size()) + " bytes");
  }
  if (bytes.empty()) {
    return base::fail(errors::kDcepTooShort, "empty message");
  }
  if (bytes[0] == kTypeOpen) {
    return parse_open(bytes);
  }
  if (bytes[0] == kTypeAck) {
    if (bytes.size() != 1) {
      return base::fail(errors::kDcepTrailingBytes, "ack");
    }
    return DcepAck{};
  }
  return base::fail(errors::kDcepBadType, "type " + std::to_string(bytes[0]));
}

base::Result<base::Bytes> encode_dcep_open(const DcepOpen& open) {
  if (open.label.size() > 0xFFFF || open.protocol.size() > 0xFFFF) {
    return base::fail(errors::kDcepTooLong, "label or protocol above 65535 bytes");
  }
  std::uint8_t type = static_cast<std::uint8_t>(open.reliability_kind);
  if (!open.ordered) {
    type |= kUnorderedBit;
  }
  base::Bytes out{kTypeOpen, type};
  out.reserve(kOpenHeaderSize + open.label.size() + open.protocol.size());
  put_u16(out, open.priority);
  put_u32(out, open.reliability_kind == DcepOpen::Reliability::reliable ? 0 : open.reliability);
  put_u16(out, static_cast<std::uint16_t>(open.label.size()));
  put_u16(out, static_cast<std::uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

base::Bytes encode_dcep_ack() {
  return {kTypeAck};
}

DcepOpen dcep_open_for(const ChannelConfig& config) {
  DcepOpen open;
  open.ordered = config.ordered;
  open.priority = config.priority;
  open.label = config.label;
  open.protocol = config.protocol;
  if (config.max_retransmits) {
    open.reliability_kind = DcepOpen::Reliability::rexmit;
    open.reliability = *config.max_retransmits;
  } else if (config.max_lifetime_ms) {
    open.reliability_kind = DcepOpen::Reliability::timed;
    open.reliability = *config.max_lifetime_ms;
  }
  return open;
}

ChannelConfig channel_config_from(const DcepOpen& open) {
  ChannelConfig config;
  config.label = open.label;
  config.protocol = open.protocol;
  config.ordered = open.ordered;
  config.priority = open.priority;
  if (open.reliability_kind == DcepOpen::Reliability::rexmit) {
    // The wire field is 32 bits; more than 65535 retransmissions is reliable in practice.
    config.max_retransmits =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(open.reliability, 0xFFFF));
  } else if (open.reliability_kind == DcepOpen::Reliability::timed) {
    config.max_lifetime_ms = open.reliability;
  }
  return config;
}

}  // namespace webrtc::sctp

#pragma once
// RTP packets (RFC 3550 §5.1) with header extensions in the one-byte and two-byte forms of
// RFC 8285. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace webrtc::rtp {

struct HeaderExtension {
  std::uint8_t id = 0;  // 1..14 in the one-byte form, 1..255 in the two-byte form
  base::Bytes data;
  friend bool operator==(const HeaderExtension&, const HeaderExtension&) = default;
};

struct RtpPacket {
  bool marker = false;
  std::uint8_t payload_type = 0;  // 0..127
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrcs;  // at most 15
  std::vector<HeaderExtension> extensions;
  base::Bytes payload;
  std::uint8_t padding = 0;  // padding bytes after the payload, as received (0: none)

  // The data of extension `id`, if present.
  const base::Bytes* extension(std::uint8_t id) const;
  friend bool operator==(const RtpPacket&, const RtpPacket&) = default;
};

// Parses one RTP packet. Fails "rtp_too_short", "rtp_bad_version" or "rtp_bad_packet" (padding
// longer than the payload, a malformed extension element). Extensions in profiles other than
// 0xBEDE and 0x100x are skipped, as RFC 8285 §4.1 allows.
[[nodiscard]] base::Result<RtpPacket> parse_rtp(base::ByteView bytes);

// Writes a packet. Extensions use the one-byte form when every id is 1..14 and every element
// 1..16 bytes, else the two-byte form. Fails "rtp_bad_packet" for more than 15 CSRCs, a payload
// type above 127, an id of 0 (or above 255), or an element over 255 bytes. Padding is written
// as `padding` bytes with the count in the last one.
[[nodiscard]] base::Result<base::Bytes> serialize_rtp(const RtpPacket& packet);

// True when the first bytes look like RTP rather than RTCP (RFC 5761 §4: payload type byte
// outside 192..223). Used to split a muxed flow.
bool looks_like_rtcp(base::ByteView bytes);

}  // namespace webrtc::rtp

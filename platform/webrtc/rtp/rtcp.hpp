#pragma once
// RTCP compound packets (RFC 3550 §6): SR, RR, SDES, BYE; feedback (RFC 4585): generic NACK,
// PLI; FIR (RFC 5104 §4.3.1); REMB (draft-alvestrand-rmcat-remb-03); transport-wide CC feedback
// (draft-holmer-rmcat-transport-wide-cc-extensions-01 §3.1). Pure functions; any thread.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace webrtc::rtp {

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::int32_t cumulative_lost = 0;  // 24-bit signed on the wire
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;
  std::uint32_t delay_since_last_sr = 0;
  friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;
  friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;
  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

struct SdesItem {
  std::uint8_t type = 1;  // 1 = CNAME
  std::string text;       // at most 255 bytes
  friend bool operator==(const SdesItem&, const SdesItem&) = default;
};
struct SdesChunk {
  std::uint32_t ssrc = 0;
  std::vector<SdesItem> items;
  friend bool operator==(const SdesChunk&, const SdesChunk&) = default;
};
struct Sdes {
  std::vector<SdesChunk> chunks;
  friend bool operator==(const Sdes&, const Sdes&) = default;
};

struct Bye {
  std::vector<std::uint32_t> ssrcs;
  std::string reason;
  friend bool operator==(const Bye&, const Bye&) = default;
};

// Generic NACK: the lost sequence numbers, in the order of the PID/BLP pairs.
struct Nack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> lost;
  friend bool operator==(const Nack&, const Nack&) = default;
};

struct Pli {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  friend bool operator==(const Pli&, const Pli&) = default;
};

struct FirEntry {
  std::uint32_t ssrc = 0;
  std::uint8_t sequence = 0;
  friend bool operator==(const FirEntry&, const FirEntry&) = default;
};
struct Fir {
  std::uint32_t sender_ssrc = 0;
  std::vector<FirEntry> entries;
  friend bool operator==(const Fir&, const Fir&) = default;
};

struct Remb {
  std::uint32_t sender_ssrc = 0;
  std::uint64_t bitrate_bps = 0;  // exponent/mantissa on the wire; rounds down to 18 bits
  std::vector<std::uint32_t> ssrcs;
  friend bool operator==(const Remb&, const Remb&) = default;
};

// One packet of the transport-wide sequence space; delta in units of 250 µs from the previous
// received packet (the first from reference_time).
struct PacketStatus {
  std::uint16_t sequence = 0;
  bool received = false;
  std::int32_t delta_ticks = 0;  // -32768..32767, 0..255 counts as a small delta
  friend bool operator==(const PacketStatus&, const PacketStatus&) = default;
};
struct TransportFeedback {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence = 0;
  std::int32_t reference_time = 0;  // 24-bit signed, units of 64 ms
  std::uint8_t feedback_count = 0;
  std::vector<PacketStatus> packets;  // consecutive from base_sequence
  friend bool operator==(const TransportFeedback&, const TransportFeedback&) = default;
};

// Any packet type we do not model, kept as its whole bytes.
struct UnknownRtcp {
  std::uint8_t packet_type = 0;
  std::uint8_t count = 0;  // the 5-bit RC/FMT field
  base::Bytes bytes;
  friend bool operator==(const UnknownRtcp&, const UnknownRtcp&) = default;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, Sdes, Bye, Nack, Pli, Fir, Remb,
                                TransportFeedback, UnknownRtcp>;

struct RtcpLimits {
  std::size_t max_packets = 64;              // packets in one compound
  std::size_t max_feedback_statuses = 4096;  // packet statuses in one transport feedback
};

// Parses a compound packet. Each packet's length word must fit the datagram and the fields its
// type announces. Fails "rtcp_too_short", "rtcp_bad_packet" or "rtp_bad_version"; nothing is
// returned for a compound that fails anywhere.
[[nodiscard]] base::Result<std::vector<RtcpPacket>> parse_rtcp(base::ByteView bytes,
                                                               RtcpLimits limits = {});

// Writes the packets back to back. Fails "rtcp_bad_packet" for counts that do not fit their
// fields (more than 31 report blocks, SDES text over 255 bytes, ...).
[[nodiscard]] base::Result<base::Bytes> serialize_rtcp(const std::vector<RtcpPacket>& packets);

}  // namespace webrtc::rtp

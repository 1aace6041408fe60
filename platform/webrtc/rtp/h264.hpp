#pragma once
// H.264 RTP payloads, packetization-mode 1 (RFC 6184 §6.3): single NAL unit packets, STAP-A
// (§5.7.1) and FU-A (§5.8). Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace webrtc::rtp {

inline constexpr std::uint8_t kNalIdr = 5;
inline constexpr std::uint8_t kNalSps = 7;
inline constexpr std::uint8_t kNalPps = 8;

// The NAL units of an Annex B byte stream (3- or 4-byte start codes), without start codes.
// Empty units are skipped; bytes before the first start code are ignored.
std::vector<base::ByteView> split_annex_b(base::ByteView stream);

// RTP payloads for one access unit, in order; the last one carries the marker bit. Small
// consecutive NAL units share STAP-A packets, units over `max_payload` are split into FU-As.
// Fails "h264_bad_access_unit" for no NAL unit or `max_payload` below 64 (too small to make
// progress with fragment headers), "rtp_too_large" for an access unit needing over `max_packets`.
[[nodiscard]] base::Result<std::vector<base::Bytes>> packetize_h264(
    const std::vector<base::ByteView>& nal_units, std::size_t max_payload,
    std::size_t max_packets = 4096);

// Reassembles the NAL units of one access unit from the payloads of consecutive packets. Fails
// "h264_bad_payload" for reserved or unsupported types (STAP-B, MTAP, FU-B), a truncated STAP-A,
// an FU-A that does not start with S or breaks off before E, or more than `max_bytes` output.
[[nodiscard]] base::Result<std::vector<base::Bytes>> depacketize_h264(
    const std::vector<base::ByteView>& payloads, std::size_t max_bytes = 8 << 20);

// Joins NAL units into an Annex B stream with 4-byte start codes.
base::Bytes join_annex_b(const std::vector<base::Bytes>& nal_units);

// True when a unit is an IDR slice.
bool contains_idr(const std::vector<base::Bytes>& nal_units);

// True when this RTP payload is an FU-A fragment that is not the first of its unit; such a
// packet cannot start an access unit.
bool is_fu_continuation(base::ByteView payload);

}  // namespace webrtc::rtp

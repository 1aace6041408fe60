#pragma once
// What the session glue needs to know of an outgoing or incoming H.264 access unit in Annex B
// form (ITU-T H.264 Annex B): whether it holds an IDR slice, and the profile and picture size
// of its sequence parameter set. These never fail: malformed input gives false or none.
//
// NAL units are found by the byte triple 00 00 01; bytes before the first triple are ignored and
// a unit runs to the next triple or the end (a unit before a 4-byte start code keeps that code's
// first zero, which none of these readers looks at). Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/base/bytes.hpp"

namespace quillmere::remote_desktop::wire {

// A bit reader over the RBSP of one NAL unit, from the first byte's most significant bit.
// Nothing is read from outside the bytes; a read past the end fails.
class Bits {
 public:
  explicit Bits(base::Bytes rbsp, std::size_t bit_position = 0)
      : bytes_(std::move(rbsp)), position_(bit_position) {}

  std::size_t position() const { return position_; }

  // One bit, or none at the end.
  std::optional<bool> bit();

  // One Exp-Golomb ue(v) code (ITU-T H.264 9.1): none on a 32nd leading zero or at the end.
  // The position moves past what was read, also on failure. se(v) codes have the same length,
  // so this also skips them.
  std::optional<std::uint32_t> ue();

  // Skips a scaling_list() of `size` (16 or 64) entries (ITU-T H.264 7.3.2.1.1.1); false when
  // the bits run out.
  [[nodiscard]] bool skip_scaling_list(std::size_t size);

 private:
  base::Bytes bytes_;
  std::size_t position_;
};

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// True when some non-empty NAL unit has type 5 (IDR slice). Allocates nothing.
bool has_h264_idr_nalu(base::ByteView annex_b);

// The profile_idc byte of the first non-empty SPS (type 7), none when that unit is shorter than
// two bytes or there is no SPS. Allocates nothing.
std::optional<std::uint8_t> parse_h264_sps_profile_idc(base::ByteView annex_b);

// The cropped picture size coded in the first non-empty SPS (ITU-T H.264 7.3.2.1.1, 7.4.2.1.1),
// both non-zero. None for a profile_idc other than 66, 77, 88 and the ones with chroma fields
// (100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135), a field out of range, a size
// beyond 32 bits, cropping past the picture, or too few bits. Looks at no more than the first
// 4096 bytes after the unit's header byte.
std::optional<PictureSize> parse_h264_sps_dimensions(base::ByteView annex_b);

}  // namespace quillmere::remote_desktop::wire

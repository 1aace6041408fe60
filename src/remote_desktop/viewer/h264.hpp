#pragma once
// Splits one received H.264 access unit in Annex B form (ITU-T H.264 Annex B) into what the
// decoder needs: the parameter sets kept apart, and every other NAL unit behind a 4-byte
// big-endian length, the form a system decoder takes. Pure; any thread.
//
// Error codes: "missing_start_code" (empty input, or only zero bytes), "invalid_annex_b" (a
// non-zero byte before the first start code), "empty_nal" (two start codes in a row, or one at
// the very end), "invalid_nal" (forbidden_zero_bit set), "nal_too_large" (a unit past 32 bits).

#include <cstdint>
#include <optional>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace quillmere::remote_desktop::viewer::h264 {

struct AccessUnit {
  // Units other than SPS and PPS, each behind its length, in stream order.
  base::Bytes data;
  // The last SPS (type 7) and PPS (type 8) of the unit, header byte included.
  std::optional<base::Bytes> sps;
  std::optional<base::Bytes> pps;
  bool idr = false;  // some unit has type 5
  bool vcl = false;  // some unit is a coded slice (types 1 to 5)

  // Adds one NAL unit given without its start code. Fails with "empty_nal", "invalid_nal" or
  // "nal_too_large" and then leaves the access unit unchanged.
  [[nodiscard]] base::Status add(base::ByteView nal);
};

// Parses one access unit. A start code is 0x01 after two or more zero bytes; trailing zero bytes
// after the last unit belong to no unit. The first failing unit stops the parse.
[[nodiscard]] base::Result<AccessUnit> parse(base::ByteView annex_b);

}  // namespace quillmere::remote_desktop::viewer::h264

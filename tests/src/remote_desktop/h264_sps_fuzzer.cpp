// The access-unit readers never read outside their input and never report a zero size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/remote_desktop/h264_sps.hpp"

namespace wire = quillmere::remote_desktop::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView bytes(data, size);
  (void)wire::has_h264_idr_nalu(bytes);
  auto profile = wire::parse_h264_sps_profile_idc(bytes);
  auto picture = wire::parse_h264_sps_dimensions(bytes);
  if (picture && (picture->width == 0 || picture->height == 0 || !profile)) {
    std::abort();
  }
  return 0;
}

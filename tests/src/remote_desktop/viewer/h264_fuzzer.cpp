// The viewer's access-unit parser never reads outside its input, and what it accepts is a
// well-formed sequence of length-prefixed units.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/remote_desktop/viewer/h264.hpp"

namespace h264 = quillmere::remote_desktop::viewer::h264;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto unit = h264::parse(base::ByteView(data, size));
  if (!unit) {
    return 0;
  }
  const base::Bytes& out = unit->data;
  std::size_t at = 0;
  while (at < out.size()) {
    if (out.size() - at < 4) {
      std::abort();
    }
    const std::size_t length = (std::size_t{out[at]} << 24) | (std::size_t{out[at + 1]} << 16) |
                               (std::size_t{out[at + 2]} << 8) | out[at + 3];
    if (length == 0 || length > out.size() - at - 4) {
      std::abort();
    }
    at += 4 + length;
  }
  return 0;
}

// A packet that decodes is within the unit square and encodes back to the same bytes; the
// sequence filter never accepts the same number twice in a row.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "src/remote_desktop/pointer_packet.hpp"

namespace wire = quillmere::remote_desktop::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packet = wire::decode_pointer_move({data, size});
  if (!packet) {
    return 0;
  }
  if (!(packet->x >= 0 && packet->x <= 1 && packet->y >= 0 && packet->y <= 1)) {
    std::abort();
  }
  auto bytes = wire::encode_pointer_move(*packet);
  if (size != bytes.size() || std::memcmp(bytes.data(), data, size) != 0) {
    std::abort();
  }
  wire::PointerSequenceFilter filter;
  if (!filter.accept(packet->sequence) || filter.accept(packet->sequence)) {
    std::abort();
  }
  return 0;
}

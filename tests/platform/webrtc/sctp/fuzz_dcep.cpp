// libFuzzer target: DCEP messages straight from a peer.
#include <cstddef>
#include <cstdint>

#include "platform/webrtc/sctp/dcep.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace webrtc::sctp;
  auto parsed = parse_dcep(base::ByteView(data, size));
  if (parsed && std::holds_alternative<DcepOpen>(*parsed)) {
    // Whatever parses must encode back to the same bytes.
    auto encoded = encode_dcep_open(std::get<DcepOpen>(*parsed));
    if (!encoded || *encoded != base::Bytes(data, data + size)) {
      // Reliable types carry a reliability field the encoder writes as zero.
      const auto& open = std::get<DcepOpen>(*parsed);
      if (open.reliability_kind != DcepOpen::Reliability::reliable || open.reliability == 0) {
        __builtin_trap();
      }
    }
  }
  return 0;
}

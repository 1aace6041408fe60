// RTP packets: whatever parses must serialise, and parse again to the same packet.
#include <cstdlib>

#include "platform/webrtc/rtp/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packet = webrtc::rtp::parse_rtp(base::ByteView(data, size));
  if (!packet)
    return 0;
  auto bytes = webrtc::rtp::serialize_rtp(*packet);
  if (!bytes)
    return 0;  // e.g. an element the one-byte form cannot hold and no two-byte id fits
  auto again = webrtc::rtp::parse_rtp(*bytes);
  if (!again || *again != *packet)
    std::abort();
  return 0;
}

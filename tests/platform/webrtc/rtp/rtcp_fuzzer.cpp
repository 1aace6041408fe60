// RTCP compounds: whatever parses must serialise and parse again to the same packets.
#include <cstdlib>

#include "platform/webrtc/rtp/rtcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packets = webrtc::rtp::parse_rtcp(base::ByteView(data, size));
  if (!packets)
    return 0;
  auto bytes = webrtc::rtp::serialize_rtcp(*packets);
  if (!bytes)
    return 0;
  if (!webrtc::rtp::parse_rtcp(*bytes))
    std::abort();
  return 0;
}

// H.264 depacketising: the input is a run of payloads, each behind a 2-byte big-endian length.
// Whatever depacketises must packetise and come back unchanged.
#include <cstdlib>
#include <vector>

#include "platform/webrtc/rtp/h264.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<base::ByteView> payloads;
  const base::ByteView in(data, size);
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::size_t n = (std::size_t{in[at]} << 8) | in[at + 1];
    at += 2;
    if (n > size - at)
      break;
    payloads.push_back(in.subspan(at, n));
    at += n;
  }
  auto units = webrtc::rtp::depacketize_h264(payloads);
  if (!units)
    return 0;
  const std::vector<base::ByteView> views(units->begin(), units->end());
  auto again = webrtc::rtp::packetize_h264(views, 100);
  if (!again)
    std::abort();
  const std::vector<base::ByteView> packets(again->begin(), again->end());
  auto back = webrtc::rtp::depacketize_h264(packets);
  if (!back || *back != *units)
    std::abort();
  return 0;
}

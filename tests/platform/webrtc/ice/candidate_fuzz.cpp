// Candidate attribute lines from the peer's description, through parser and formatter.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/webrtc/ice/candidate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto candidate = webrtc::ice::parse_candidate(text);
  if (candidate) {
    auto again = webrtc::ice::parse_candidate(webrtc::ice::format_candidate(*candidate));
    if (!again || !(*again == *candidate)) {
      __builtin_trap();  // a parsed candidate must survive its own round trip
    }
  }
  return 0;
}

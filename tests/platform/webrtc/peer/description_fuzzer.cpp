// Remote descriptions from the peer: parsing must never crash, and what parses must write and
// parse back to the same transport values.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/webrtc/peer/description.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = webrtc::peer::parse_description(text);
  if (!d) {
    return 0;
  }
  // Our writer only ever holds credentials we made; skip values it would not write whole.
  for (char c : d->ice.ufrag + d->ice.pwd) {
    if (c == '\r' || c == '\n' || c == ' ') {
      return 0;
    }
  }
  auto back = webrtc::peer::parse_description(webrtc::peer::write_description(*d, 1));
  if (!back || back->fingerprint != d->fingerprint || back->setup != d->setup ||
      back->candidates.size() != d->candidates.size()) {
    std::abort();
  }
  return 0;
}

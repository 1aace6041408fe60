#pragma once
// Mapping between the mids of the normalised descriptions we send ("0" for data, "1" for video)
// and the mids the WebRTC stack chose for its own offer.

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::private_link {

struct MidPair {
  std::string normalised;  // the mid the peer sees
  std::string stack;       // the mid the local stack chose

  friend bool operator==(const MidPair&, const MidPair&) = default;
};

// Replaces the value of every "a=mid:" line and each token of every "a=group:BUNDLE " line by
// the stack mid of the first pair whose normalised mid equals it exactly; other values and
// lines stay. Lines are rejoined with CR LF, a final CR LF included. Pure; never fails.
// Example: pairs {("0", "app"), ("1", "cam")} turn "a=group:BUNDLE 0 1" into
// "a=group:BUNDLE app cam".
[[nodiscard]] std::string rewrite_sdp_mids(std::string_view sdp, const std::vector<MidPair>& pairs);

}  // namespace quillmere::private_link

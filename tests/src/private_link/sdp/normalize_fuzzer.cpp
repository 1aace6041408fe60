// Stack descriptions under every option: a successful normalisation must pass validation with
// the same options, and normalising its own output must give the same text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/private_link/sdp/normalize.hpp"
#include "src/private_link/sdp/validate.hpp"

namespace pl = quillmere::private_link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  for (bool video : {false, true}) {
    for (std::string_view kind : {"offer", "answer"}) {
      const auto r = pl::normalize_local_sdp_with_options(sdp, kind, video);
      if (!r) {
        continue;
      }
      if (!pl::validate_center_sdp_with_options(r->sdp, kind, video)) {
        std::abort();
      }
      const auto again = pl::normalize_local_sdp_with_options(r->sdp, kind, video);
      if (!again || again->sdp != r->sdp) {
        std::abort();
      }
    }
  }
  return 0;
}

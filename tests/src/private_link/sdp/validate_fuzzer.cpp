// Remote descriptions under every option: validation must end with one of its three codes or
// a canonical fingerprint, and the readers that follow it must never misbehave.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "src/private_link/sdp/candidate.hpp"
#include "src/private_link/sdp/mids.hpp"
#include "src/private_link/sdp/validate.hpp"

namespace pl = quillmere::private_link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string_view> types[] = {std::nullopt, "offer", "answer"};
  for (bool video : {false, true}) {
    for (const auto& type : types) {
      const auto r = pl::validate_center_sdp_with_options(sdp, type, video);
      if (r ? (r->size() != 103 || !r->starts_with("sha-256 "))
            : (r.error().code != "invalid_sdp_size" &&
               r.error().code != "invalid_non_trickle_sdp" &&
               r.error().code != "missing_sha256_dtls_fingerprint")) {
        std::abort();
      }
    }
  }
  (void)pl::extract_remote_candidates(sdp);
  (void)pl::filter_sdp_candidates_relay_only(sdp);
  (void)pl::rewrite_sdp_mids(sdp, {{"0", "data"}, {"1", "video"}});
  return 0;
}

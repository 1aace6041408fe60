#pragma once
// Local descriptions as we send them: the WebRTC stack's own SDP is never handed out; a fresh
// description is built from fixed templates and a few values read from the stack's text.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "src/private_link/sdp/mids.hpp"

namespace quillmere::private_link {

struct NormalizedSdp {
  std::string sdp;
  // ("0", stack data mid), then ("1", stack video mid) when there is a video section. Kept
  // with a local offer to map the peer's answer back (`rewrite_sdp_mids`).
  std::vector<MidPair> mids;
};

// Rebuilds the stack's description of a local offer (`kind` "offer") or answer (any other
// kind): fixed head lines, data mid "0" and video mid "1", setup "actpass" for an offer and
// "active" or "passive" for an answer, at most 32 candidates in one canonical form followed
// by "a=end-of-candidates", and with `video` a copy of the whitelisted video attribute lines.
// A relay candidate's related address, when the stack gives one, is written as
// "raddr 0.0.0.0 rport 0", so that the peer does not learn our local address from it. The result
// has passed `validate_center_sdp_with_options` with the same kind and flag. Pure; any thread.
// Errors:
//   "invalid_media", "duplicate_video", "missing_application"   (video sessions only)
//   "missing_ice_ufrag", "missing_ice_pwd", "missing_sha256_dtls_fingerprint",
//   "no_ice_candidates", "missing_video_mid", and any code of the validator.
[[nodiscard]] base::Result<NormalizedSdp> normalize_local_sdp_with_options(std::string_view sdp,
                                                                           std::string_view kind,
                                                                           bool video);

}  // namespace quillmere::private_link

#pragma once
// The profile that every remote description must meet before it reaches the WebRTC stack:
// complete, non-trickle SDP with one SCTP data-channel m-section (and, for remote-desktop
// sessions, one H.264 video m-section), inline candidates, ICE credentials and a SHA-256
// DTLS fingerprint.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace quillmere::private_link {

// Size limits of a description, without and with a video section.
inline constexpr std::size_t kMaxSdpBytes = 16384;
inline constexpr std::size_t kMaxVideoSdpBytes = 20480;

// Validates `sdp` and returns the canonical text of its SHA-256 fingerprint
// ("sha-256 " + 32 upper-case hex pairs joined by ":"). `expected_type` "offer" requires
// "a=setup:actpass"; any other given type requires "active" or "passive"; absent checks
// neither. `video` is set for remote-desktop sessions. Pure; any thread. Errors:
//   "invalid_sdp_size"                 empty, too long, or a byte of 0x80 or above
//   "missing_sha256_dtls_fingerprint"  no acceptable sha-256 fingerprint line
//   "invalid_non_trickle_sdp"          any other departure from the profile
[[nodiscard]] base::Result<std::string> validate_center_sdp_with_options(
    std::string_view sdp, std::optional<std::string_view> expected_type, bool video);

}  // namespace quillmere::private_link

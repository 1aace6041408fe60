#pragma once
// SDP rules for descriptions that carry one H.264 video m-section beside the data channel:
// the BUNDLE group, the mids, a closed whitelist for the video section, and the video section
// repeating the data section's ICE credentials, setup role and fingerprints.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillmere::private_link::sdp_video {

// Checks a whole description, already split into lines (head lines included). Returns the
// lines the data-channel rules still have to check: the session lines (the group line left
// out, an msid-semantic line rewritten to "a=msid-semantic:WMS"), every line of the
// application section, then all candidate lines; the video section and end-of-candidates
// lines are dropped. Returns nothing when the description is declined. `expected_type`
// "offer" requires a recvonly video section, any other given type a sendonly one.
// The result views point into `lines` or at static text. Pure; any thread.
[[nodiscard]] std::optional<std::vector<std::string_view>> remote_lines(
    const std::vector<std::string_view>& lines, std::optional<std::string_view> expected_type);

// True for a canonical decimal ("0" or digits without a leading zero) in [min, max].
[[nodiscard]] bool uint(std::string_view text, std::uint32_t min, std::uint32_t max);

// True for 1 to 64 token characters (RFC 8866 §9 token-char).
[[nodiscard]] bool token(std::string_view text);

// The section's ice-ufrag, ice-pwd, setup and fingerprint lines, whole, in byte order.
[[nodiscard]] std::vector<std::string_view> creds(const std::vector<std::string_view>& section);

}  // namespace quillmere::private_link::sdp_video

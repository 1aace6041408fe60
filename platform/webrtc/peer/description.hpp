#pragma once
// The session description of a peer connection: one SCTP application section over DTLS
// (RFC 8841), optionally one H.264 video section bundled with it (RFC 8843, RFC 6184), full
// non-trickle ICE (RFC 8839) with every candidate inline. Values and pure functions; any
// thread may use them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/crypto.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/ice/candidate.hpp"
#include "platform/webrtc/ice/credentials.hpp"

namespace webrtc::peer {

enum class SdpType : std::uint8_t { offer, answer };

// a=setup (RFC 8842 §3): who opens the DTLS handshake.
enum class Setup : std::uint8_t { actpass, active, passive };

std::string_view to_string(Setup setup);

// a=sendrecv and friends (RFC 8866 §6.7), as seen from the side that wrote the section.
enum class MediaDirection : std::uint8_t { sendrecv, sendonly, recvonly, inactive };

std::string_view to_string(MediaDirection direction);
// The same section seen from the other side.
MediaDirection reverse(MediaDirection direction);
bool sends(MediaDirection direction);
bool receives(MediaDirection direction);

// One H.264 format with its retransmission format (RFC 4588), if any.
struct VideoCodec {
  std::uint8_t payload_type = 0;
  std::string profile_level_id;  // six hex digits, e.g. "42e01f"; empty when not given
  std::optional<std::uint8_t> rtx_payload_type;
  friend bool operator==(const VideoCodec&, const VideoCodec&) = default;
};

struct VideoSection {
  std::string mid = "1";
  MediaDirection direction = MediaDirection::sendrecv;
  std::vector<VideoCodec> codecs;  // in m-line order
  std::optional<std::uint8_t> mid_extension_id;
  std::optional<std::uint8_t> transport_cc_id;
  // rtcp-fb offered for at least one H.264 format.
  bool nack = false;
  bool pli = false;
  bool fir = false;
  // The sender's SSRCs (a=ssrc-group:FID media rtx); written only for a sending section.
  std::optional<std::uint32_t> ssrc;
  std::optional<std::uint32_t> rtx_ssrc;
  std::string cname;
  friend bool operator==(const VideoSection&, const VideoSection&) = default;
};

struct Description {
  ice::Credentials ice;
  base::Sha256Digest fingerprint{};
  Setup setup = Setup::actpass;
  std::vector<ice::Candidate> candidates;
  std::uint16_t sctp_port = 5000;
  // a=max-message-size (RFC 8841 §6); none when the line is absent.
  std::optional<std::uint64_t> max_message_size;
  // The application section's mid; ours is always "0".
  std::string mid = "0";
  // The first video section with a non-zero port and a secure RTP profile.
  std::optional<VideoSection> video;
};

// Writes the description with the application section first, CR LF line ends, the port and
// address of the first candidate on the m= and c= lines (RFC 8839 §4.2.1.4), and
// "a=end-of-candidates". `session_id` goes on the o= line.
std::string write_description(const Description& description, std::uint64_t session_id);

// Reads a remote description: the first m=application section with UDP/DTLS/SCTP (or the older
// DTLS/SCTP with a=sctpmap), its ICE credentials, sha-256 fingerprint, setup, candidates,
// sctp-port and max-message-size; session-level ICE, fingerprint and setup lines apply when the
// section has none. Candidates that are not UDP component 1 or do not parse are skipped, as are
// other m= sections. Accepts CR LF or LF line ends, at most 64 KiB and 1000 lines. Errors:
// "sdp_invalid" (too long, no application section, no ICE credentials, no usable candidate, a
// bad number or setup), "sdp_missing_fingerprint".
[[nodiscard]] base::Result<Description> parse_description(std::string_view text);

}  // namespace webrtc::peer

#pragma once
// ICE candidate lines of remote descriptions (RFC 8839 §5.1): the profile's strict grammar,
// extraction of remote transport addresses, and the relay-only filter. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/private_link/sdp/address.hpp"

namespace quillmere::private_link {

// Checks one candidate attribute value (the text after "a=candidate:"). Returns the value of
// its "ufrag" extension, empty when it has none, or nothing when the value breaks the grammar:
// "foundation 1 udp|tcp priority address port typ host|srflx|prflx|relay", an optional
// "raddr A rport P" (not for host), then the extensions tcptype, generation, ufrag,
// network-id, network-cost in that order, each at most once; tcptype exactly for TCP.
[[nodiscard]] std::optional<std::string> parse_and_validate_candidate(std::string_view value);

struct RemoteCandidate {
  SocketAddress address;
  std::string type;  // lower case: "host", "srflx", "prflx", "relay", or whatever the peer wrote

  friend bool operator==(const RemoteCandidate&, const RemoteCandidate&) = default;
};

// Lists every candidate line of `sdp` with an IP literal and a port, in line order, duplicates
// included. Lines with mDNS names or other unusable addresses are skipped. Never fails.
[[nodiscard]] std::vector<RemoteCandidate> extract_remote_candidates(std::string_view sdp);

// Drops every candidate line that is not of type relay, keeping all other lines in order and
// ending each line with CR LF. When the text holds no relay candidate it comes back
// unchanged, so the peer keeps all its candidates. Never fails.
[[nodiscard]] std::string filter_sdp_candidates_relay_only(std::string_view sdp);

}  // namespace quillmere::private_link

#pragma once
// ICE candidates (RFC 8445 §5.1) and their SDP attribute form (RFC 8839 §5.1). Values and pure
// functions; any thread may use them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/webrtc/stun/socket_address.hpp"

namespace webrtc::ice {

using stun::IpAddress;
using stun::SocketAddress;

enum class CandidateType : std::uint8_t { host, srflx, prflx, relay };

// "host", "srflx", "prflx", "relay".
std::string_view to_string(CandidateType type);

struct Candidate {
  std::string foundation;
  std::uint16_t component = 1;
  std::string transport = "udp";  // lower case
  std::uint32_t priority = 0;
  SocketAddress address;
  CandidateType type = CandidateType::host;
  // raddr/rport: for a server-reflexive or relayed candidate, the address it was derived from.
  std::optional<SocketAddress> related;
  // Extension attributes in order (name, value), e.g. ("generation", "0").
  std::vector<std::pair<std::string, std::string>> extensions;
  // Local candidates only: the address packets from this candidate leave from (RFC 8445 §5.1.1):
  // the host socket for host and server-reflexive candidates, the relayed address for relayed.
  SocketAddress base;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// RFC 8445 §5.1.2.1 with the recommended type preferences (host 126, prflx 110, srflx 100,
// relay 0).
std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference = 65535,
                                 std::uint16_t component = 1);

// RFC 8445 §6.1.2.3: priority of a pair from the controlling (g) and controlled (d) priorities.
std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled);

// Local candidates with priority and foundation filled in. The foundation is the same for
// candidates of one type, one base IP and one server (RFC 8445 §5.1.1.3).
Candidate make_host_candidate(const SocketAddress& address, std::uint16_t local_preference = 65535);
Candidate make_srflx_candidate(const SocketAddress& mapped, const SocketAddress& base,
                               const SocketAddress& server);
Candidate make_relay_candidate(const SocketAddress& relayed, const SocketAddress& mapped,
                               const SocketAddress& server);

inline constexpr std::size_t kMaxCandidateAttribute = 1024;

// Parses "candidate:..." with or without a leading "a=" (RFC 8839 §5.1 grammar; transport and
// type compared without regard to case). Codes: "ice_candidate_too_long",
// "ice_candidate_too_short", "ice_candidate_bad_field", "ice_candidate_unresolved" (an FQDN
// address).
[[nodiscard]] base::Result<Candidate> parse_candidate(std::string_view text);

// "candidate:<foundation> 1 udp <priority> <ip> <port> typ <type> [raddr <ip> rport <port>] ..."
// without "a=" and without a line end.
std::string format_candidate(const Candidate& candidate);

}  // namespace webrtc::ice

#pragma once
// Which candidate types the session reports for its selected path, and whether that path is
// direct or goes through a TURN relay. Pure; any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/webrtc/stun/socket_address.hpp"

namespace quillmere::private_link::webrtc_actor {

using webrtc::stun::SocketAddress;
using CandidateTypes = std::map<SocketAddress, std::string>;
using AddressPair = std::pair<SocketAddress, SocketAddress>;  // (local, remote)

struct PairTypes {
  std::string local;
  std::string remote;
};

// First rule that matches: a relay-only session is ("relay", "relay"); types already known are
// kept; without a pair, ("relay", "relay") when a relay exists, else ("host", "host"); otherwise
// the types of the pair's addresses, "host" and "prflx" when unknown (an address learnt from a
// check, RFC 8445 §7.3.1.3).
PairTypes classify_pair(const CandidateTypes& local_types, const CandidateTypes& remote_types,
                        const std::optional<std::string>& local_type,
                        const std::optional<std::string>& remote_type,
                        const std::optional<AddressPair>& pair,
                        const std::optional<SocketAddress>& relay_address, bool relay_only);

// "relayed" when either side is a relay candidate, otherwise "direct".
std::string transport_text(const PairTypes& types);

// The entry for `address`, or `fallback`.
std::string type_of(const CandidateTypes& types, const SocketAddress& address,
                    std::string_view fallback);

}  // namespace quillmere::private_link::webrtc_actor

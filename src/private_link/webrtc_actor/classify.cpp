#include "src/private_link/webrtc_actor/classify.hpp"

namespace quillmere::private_link::webrtc_actor {

PairTypes classify_pair(const CandidateTypes& local_types, const CandidateTypes& remote_types,
                        const std::optional<std::string>& local_type,
                        const std::optional<std::string>& remote_type,
                        const std::optional<AddressPair>& pair,
                        const std::optional<SocketAddress>& relay_address, bool relay_only) {
  if (relay_only) {
    return {"relay", "relay"};
  }
  if (local_type && remote_type) {
    return {*local_type, *remote_type};
  }
  if (!pair) {
    return relay_address ? PairTypes{"relay", "relay"} : PairTypes{"host", "host"};
  }
  return {type_of(local_types, pair->first, "host"), type_of(remote_types, pair->second, "prflx")};
}

std::string transport_text(const PairTypes& types) {
  return types.local == "relay" || types.remote == "relay" ? "relayed" : "direct";
}

std::string type_of(const CandidateTypes& types, const SocketAddress& address,
                    std::string_view fallback) {
  auto it = types.find(address);
  return it != types.end() ? it->second : std::string(fallback);
}

}  // namespace quillmere::private_link::webrtc_actor

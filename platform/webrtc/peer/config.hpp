#pragma once
// What a peer connection is built with. The caller gathers candidates and makes the
// certificate; the peer connection only uses them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/webrtc/dtls/crypto_provider.hpp"
#include "platform/webrtc/ice/agent.hpp"
#include "platform/webrtc/ice/candidate.hpp"
#include "platform/webrtc/ice/credentials.hpp"
#include "platform/webrtc/sctp/association.hpp"

namespace webrtc::peer {

struct PeerConfig {
  // Makes the DTLS endpoint and hashes our certificate; must hold `dtls` and `sha256`.
  std::shared_ptr<const crypto::CryptoProvider> crypto;
  crypto::DtlsCertificate certificate;
  dtls::Version dtls_version = dtls::Version::kDtls12;
  // Largest DTLS datagram; the provider's default when none.
  std::optional<std::size_t> dtls_mtu;

  // Our ICE ufrag and pwd; fresh random ones when the ufrag is empty.
  ice::Credentials ice_credentials;
  // RFC 8445 §7.1.1; a random one when zero.
  std::uint64_t ice_tie_breaker = 0;
  // Timer settings of the ICE agent; its role, credentials and tie-breaker are set by the
  // peer connection.
  ice::AgentConfig ice;
  // Local candidates, each with its base; more may be added before the SDP exchange.
  std::vector<ice::Candidate> local_candidates;

  // SCTP ports and message sizes (a=sctp-port, a=max-message-size). The remote port must be
  // the one the peer's description names.
  sctp::AssociationConfig sctp;

  // How long close() waits for the SCTP shutdown before closing DTLS anyway.
  std::chrono::milliseconds close_timeout{2000};

  // How often a Statistics event reports the selected pair; none: never.
  std::optional<std::chrono::milliseconds> statistics_interval;
};

}  // namespace webrtc::peer

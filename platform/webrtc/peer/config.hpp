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
#include "platform/webrtc/peer/description.hpp"
#include "platform/webrtc/sctp/association.hpp"

namespace webrtc::peer {

// What a peer connection may do with video. Offers carry a video section only after
// PeerConnection::add_video; an answer takes a video offer only when these are set.
struct VideoOptions {
  // The most we are willing to do; an answer narrows it to what the offer allows.
  MediaDirection direction = MediaDirection::sendrecv;
  // H.264 formats we offer, most preferred first; an offer's formats are matched on the
  // profile_idc (the first byte of profile-level-id).
  std::vector<VideoCodec> codecs = {{108, "42e01f", 109}, {123, "4d001f", 119}};
  // RTCP CNAME (RFC 3550 §6.5.1); a random one when empty.
  std::string cname;
  std::size_t max_packet_size = 1200;
};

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

  // Video settings; none: a data-only connection that ignores video sections.
  std::optional<VideoOptions> video;

  // How often a Statistics event reports the selected pair; none: never.
  std::optional<std::chrono::milliseconds> statistics_interval;
};

}  // namespace webrtc::peer

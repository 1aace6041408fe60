// The offer/answer side of the peer connection: which side controls ICE and opens DTLS, and
// what each description carries (RFC 8839, RFC 8841, RFC 8842).

#include "platform/webrtc/peer/errors.hpp"
#include "platform/webrtc/peer/fingerprint.hpp"
#include "platform/webrtc/peer/peer_connection.hpp"

namespace webrtc::peer {
namespace {

// RFC 8841 §6: a description without a=max-message-size allows 64 KiB.
constexpr std::size_t kDefaultRemoteMaxMessageSize = 65536;

using errors::error;

}  // namespace

base::Status PeerConnection::start_ice(ice::Role role) {
  if (agent_) {
    return {};
  }
  ice::AgentConfig ac = config_.ice;
  ac.role = role;
  ac.tie_breaker = config_.ice_tie_breaker;
  ac.local = config_.ice_credentials;
  auto agent = std::make_unique<ice::Agent>(ac);
  for (const auto& candidate : config_.local_candidates) {
    if (auto ok = agent->add_local_candidate(candidate); !ok) {
      return ok;
    }
  }
  agent_ = std::move(agent);
  return {};
}

std::string PeerConnection::local_description(Setup setup) const {
  Description d;
  d.ice = config_.ice_credentials;
  d.fingerprint = *parse_sha256_fingerprint(local_fingerprint_);
  d.setup = setup;
  d.candidates = agent_->local_candidates();
  d.sctp_port = config_.sctp.local_port;
  d.max_message_size = config_.sctp.max_message_size;
  d.video = local_video_;
  return write_description(d, session_id_);
}

base::Result<std::string> PeerConnection::create_offer() {
  if (closed_) {
    return error(errors::kClosed);
  }
  if (signaling_ == Signaling::done) {
    return error(errors::kWrongState, "the exchange is complete");
  }
  if (auto ok = start_ice(ice::Role::controlling); !ok) {
    return tl::unexpected(ok.error());
  }
  signaling_ = Signaling::have_local_offer;
  return local_description(Setup::actpass);
}

base::Result<Description> PeerConnection::read_remote(std::string_view sdp) const {
  auto remote = parse_description(sdp);
  if (remote && remote->sctp_port != config_.sctp.remote_port) {
    return error(errors::kSdpUnsupportedPort, std::to_string(remote->sctp_port));
  }
  return remote;
}

void PeerConnection::apply_remote(const Description& remote, Instant now) {
  last_now_ = now;
  agent_->set_remote_credentials(remote.ice);
  for (const auto& candidate : remote.candidates) {
    // A candidate the agent cannot use (limit, transport) only narrows the choice.
    (void)agent_->add_remote_candidate(candidate);
  }
  dtls_->set_remote_fingerprint(remote.fingerprint);
  sctp_->set_remote_max_message_size(remote.max_message_size
                                         ? static_cast<std::size_t>(*remote.max_message_size)
                                         : kDefaultRemoteMaxMessageSize);
  signaling_ = Signaling::done;
  negotiate_video(remote.video);
  if (config_.statistics_interval) {
    next_statistics_ = now + *config_.statistics_interval;
  }
  // The server may be addressed as soon as the peer has a pair; the client waits for ours.
  if (dtls_client_ == false || agent_->state() == ice::ConnectionState::connected) {
    start_dtls(now);
  }
  pump(now);
}

base::Result<std::string> PeerConnection::accept_offer(std::string_view sdp, Instant now) {
  if (closed_) {
    return error(errors::kClosed);
  }
  if (signaling_ != Signaling::stable) {
    return error(errors::kWrongState, "an offer of ours is pending or the exchange is done");
  }
  auto remote = read_remote(sdp);
  if (!remote) {
    return tl::unexpected(remote.error());
  }
  if (auto ok = start_ice(ice::Role::controlled); !ok) {
    return tl::unexpected(ok.error());
  }
  // RFC 8842 §5.2: answer "active" unless the offerer insists on being active itself.
  const Setup ours = remote->setup == Setup::active ? Setup::passive : Setup::active;
  dtls_client_ = ours == Setup::active;
  if (remote->video) {
    local_video_ = answer_video(*remote->video);
  }
  std::string answer = local_description(ours);
  apply_remote(*remote, now);
  return answer;
}

base::Status PeerConnection::accept_answer(std::string_view sdp, Instant now) {
  if (closed_) {
    return error(errors::kClosed);
  }
  if (signaling_ != Signaling::have_local_offer) {
    return error(errors::kWrongState, "no offer pending");
  }
  auto remote = read_remote(sdp);
  if (!remote) {
    return tl::unexpected(remote.error());
  }
  if (remote->setup == Setup::actpass) {
    return error(errors::kSdpSetupConflict, "an answer must be active or passive");
  }
  dtls_client_ = remote->setup == Setup::passive;
  apply_remote(*remote, now);
  return {};
}

}  // namespace webrtc::peer

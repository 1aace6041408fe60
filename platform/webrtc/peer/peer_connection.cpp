#include "platform/webrtc/peer/peer_connection.hpp"

#include <algorithm>
#include <array>

#include "platform/base/crypto.hpp"
#include "platform/webrtc/peer/errors.hpp"
#include "platform/webrtc/peer/fingerprint.hpp"

namespace webrtc::peer {
namespace {

std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> bytes{};
  if (!base::secure_random(bytes)) {
    return 0;
  }
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) {
    value = (value << 8) | b;
  }
  return value;
}

// RFC 7983 §7: a first byte of 20 to 63 is DTLS, 128 to 191 RTP or RTCP.
bool is_dtls(base::ByteView bytes) {
  return !bytes.empty() && bytes[0] >= 20 && bytes[0] <= 63;
}

bool is_rtp(base::ByteView bytes) {
  return !bytes.empty() && bytes[0] >= 128 && bytes[0] <= 191;
}

using errors::error;

}  // namespace

base::Result<std::unique_ptr<PeerConnection>> PeerConnection::create(PeerConfig config,
                                                                     Instant now) {
  if (!config.crypto || !config.crypto->dtls || !config.crypto->sha256) {
    return error(errors::kInvalidConfig, "crypto provider without DTLS or SHA-256");
  }
  if (config.certificate.certificate_der.empty() || config.certificate.private_key_der.empty()) {
    return error(errors::kInvalidConfig, "no DTLS certificate");
  }
  if (config.ice_credentials.ufrag.empty()) {
    auto fresh = ice::generate_credentials();
    if (!fresh) {
      return tl::unexpected(fresh.error());
    }
    config.ice_credentials = std::move(*fresh);
  }
  while (config.ice_tie_breaker == 0) {
    config.ice_tie_breaker = random_u64();
  }
  auto dtls =
      config.crypto->dtls->new_dtls(config.certificate.certificate_der,
                                    base::ByteView(config.certificate.private_key_der.data(),
                                                   config.certificate.private_key_der.size()),
                                    now, config.dtls_version, config.dtls_mtu);
  if (!dtls) {
    return tl::unexpected(dtls.error());
  }
  auto sctp = sctp::Association::create(config.sctp);
  if (!sctp) {
    return tl::unexpected(sctp.error());
  }
  std::string fingerprint =
      format_sha256_fingerprint(config.crypto->sha256->sha256(config.certificate.certificate_der));
  std::vector<ice::Candidate> candidates = std::move(config.local_candidates);
  config.local_candidates.clear();
  std::unique_ptr<PeerConnection> pc(new PeerConnection(std::move(config), std::move(*dtls),
                                                        std::move(*sctp), std::move(fingerprint)));
  for (auto& candidate : candidates) {
    if (auto ok = pc->add_local_candidate(std::move(candidate)); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  return pc;
}

PeerConnection::PeerConnection(PeerConfig config, std::unique_ptr<crypto::DtlsInstance> dtls,
                               std::unique_ptr<sctp::Association> sctp,
                               std::string local_fingerprint)
    : config_(std::move(config)),
      dtls_(std::move(dtls)),
      sctp_(std::move(sctp)),
      local_fingerprint_(std::move(local_fingerprint)),
      session_id_(random_u64() >> 2) {}

PeerConnection::~PeerConnection() = default;

base::Status PeerConnection::add_local_candidate(ice::Candidate candidate) {
  if (closed_) {
    return error(errors::kClosed);
  }
  if (agent_) {
    return agent_->add_local_candidate(std::move(candidate));
  }
  // Checked by a scratch agent so that a bad candidate fails here, not at the offer.
  ice::AgentConfig probe = config_.ice;
  ice::Agent check(probe);
  for (const auto& held : config_.local_candidates) {
    (void)check.add_local_candidate(held);
  }
  if (auto ok = check.add_local_candidate(candidate); !ok) {
    return ok;
  }
  config_.local_candidates.push_back(std::move(candidate));
  return {};
}

base::Result<ChannelId> PeerConnection::create_channel(sctp::ChannelConfig config) {
  if (closed_) {
    return error(errors::kClosed);
  }
  return sctp_->create_channel(std::move(config));
}

bool PeerConnection::handle_datagram(Instant now, const ice::SocketAddress& from,
                                     const ice::SocketAddress& to, base::ByteView bytes) {
  last_now_ = now;
  if (closed_ || !agent_) {
    return false;
  }
  const auto outcome = agent_->handle_datagram(now, from, to, bytes);
  if (outcome != ice::DatagramOutcome::handled && is_dtls(bytes) &&
      !(dtls_started_ && agent_->selected_pair())) {
    // An answer now would have no pair to leave by, and the peer would wait for its resend.
    return keep_early_dtls(from, to, bytes);
  }
  if (outcome == ice::DatagramOutcome::rejected) {
    return false;
  }
  if (outcome == ice::DatagramOutcome::application && is_dtls(bytes) && dtls_started_) {
    on_dtls_status(dtls_->handle_packet(bytes, now), now);
  } else if (outcome == ice::DatagramOutcome::application && is_rtp(bytes) && dtls_connected_) {
    handle_media(bytes, now);
  }
  pump(now);
  // The peer's close_notify (RFC 5246 §7.2.1): nothing more can arrive over DTLS.
  if (!closed_ && dtls_connected_ && (dtls_->is_closing() || dtls_->is_closed())) {
    finish(close_reason_.value_or("closed"));
  }
  return true;
}

void PeerConnection::handle_timeout(Instant now) {
  last_now_ = now;
  if (closed_) {
    return;
  }
  if (agent_) {
    agent_->handle_timeout(now);
  }
  if (dtls_started_ && dtls_timeout_ && *dtls_timeout_ <= now) {
    dtls_timeout_.reset();
    on_dtls_status(dtls_->handle_timeout(now), now);
  }
  if (sctp_started_) {
    sctp_->handle_timeout(now);
  }
  if (track_) {
    if (auto at = track_->poll_timeout(); at && *at <= now) {
      track_->handle_timeout(now);
    }
  }
  if (close_deadline_ && *close_deadline_ <= now) {
    finish(close_reason_.value_or("closed"));
    return;
  }
  if (next_statistics_ && *next_statistics_ <= now && !closed_) {
    events_.push_back(Statistics{agent_->selected_pair(), agent_->state(), dtls_connected_,
                                 egress_bandwidth_bps(), video_stats()});
    next_statistics_ = now + *config_.statistics_interval;
  }
  pump(now);
}

std::optional<ice::Transmit> PeerConnection::poll_transmit() {
  if (transmits_.empty()) {
    return std::nullopt;
  }
  ice::Transmit t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<Event> PeerConnection::poll_event() {
  if (events_.empty()) {
    return std::nullopt;
  }
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<Instant> PeerConnection::poll_timeout() const {
  if (closed_) {
    return std::nullopt;
  }
  std::optional<Instant> at;
  auto earliest = [&at](std::optional<Instant> t) {
    if (t && (!at || *t < *at)) {
      at = t;
    }
  };
  if (agent_) {
    earliest(agent_->poll_timeout());
  }
  if (dtls_started_) {
    earliest(dtls_timeout_);
  }
  if (sctp_started_) {
    earliest(sctp_->poll_timeout());
  }
  if (track_ && dtls_connected_) {
    earliest(track_->poll_timeout());
  }
  earliest(next_statistics_);
  earliest(close_deadline_);
  return at;
}

base::Result<sctp::WriteOutcome> PeerConnection::write(ChannelId id, sctp::MessageKind kind,
                                                       base::ByteView data) {
  if (closed_) {
    return error(errors::kClosed);
  }
  auto outcome = sctp_->write(id, kind, data);
  // The packets leave with the next pump; a write is an input like any other.
  if (outcome && *outcome == sctp::WriteOutcome::accepted && dtls_connected_) {
    while (auto packet = sctp_->poll_transmit()) {
      send_dtls_datagram(*packet, last_now_);
    }
  }
  return outcome;
}

base::Status PeerConnection::close_channel(ChannelId id) {
  if (closed_) {
    return error(errors::kClosed);
  }
  return sctp_->close_channel(id);
}

std::optional<sctp::ChannelInfo> PeerConnection::channel(ChannelId id) const {
  return sctp_->channel(id);
}

void PeerConnection::close(Instant now) {
  if (closed_ || closing_) {
    return;
  }
  last_now_ = now;
  closing_ = true;
  close_reason_ = "closed";
  if (!sctp_started_ || sctp_->state() != sctp::AssociationState::connected) {
    finish("closed");
    return;
  }
  // RFC 9260 §9.2: SHUTDOWN first; DTLS closes once the association has ended or the wait
  // is over.
  sctp_->shutdown();
  close_deadline_ = now + config_.close_timeout;
  pump(now);
}

std::optional<std::string> PeerConnection::remote_fingerprint() const {
  if (auto digest = dtls_->peer_fingerprint()) {
    return format_sha256_fingerprint(*digest);
  }
  return std::nullopt;
}

ice::ConnectionState PeerConnection::ice_state() const {
  return agent_ ? agent_->state() : ice::ConnectionState::new_state;
}

std::optional<ice::SelectedPair> PeerConnection::selected_pair() const {
  return agent_ ? agent_->selected_pair() : std::nullopt;
}

}  // namespace webrtc::peer

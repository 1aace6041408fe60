#include "platform/webrtc/peer/peer_connection.hpp"

#include <algorithm>
#include <array>

#include "platform/base/crypto.hpp"
#include "platform/webrtc/peer/errors.hpp"
#include "platform/webrtc/peer/fingerprint.hpp"

namespace webrtc::peer {
namespace {

// RFC 8841 §6: a description without a=max-message-size allows 64 KiB.
constexpr std::size_t kDefaultRemoteMaxMessageSize = 65536;

tl::unexpected<base::Error> error(std::string_view code, std::string detail = {}) {
  return base::fail(std::string(code), std::move(detail));
}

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

// RFC 7983 §7: a first byte of 20 to 63 is DTLS.
bool is_dtls(base::ByteView bytes) {
  return !bytes.empty() && bytes[0] >= 20 && bytes[0] <= 63;
}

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

base::Status PeerConnection::apply_remote(const Description& remote, Instant now) {
  last_now_ = now;
  if (remote.sctp_port != config_.sctp.remote_port) {
    return error(errors::kSdpUnsupportedPort, std::to_string(remote.sctp_port));
  }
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
  if (config_.statistics_interval) {
    next_statistics_ = now + *config_.statistics_interval;
  }
  // The server may be addressed as soon as the peer has a pair; the client waits for ours.
  if (dtls_client_ == false || agent_->state() == ice::ConnectionState::connected) {
    start_dtls(now);
  }
  pump(now);
  return {};
}

base::Result<std::string> PeerConnection::accept_offer(std::string_view sdp, Instant now) {
  if (closed_) {
    return error(errors::kClosed);
  }
  if (signaling_ != Signaling::stable) {
    return error(errors::kWrongState, "an offer of ours is pending or the exchange is done");
  }
  auto remote = parse_description(sdp);
  if (!remote) {
    return tl::unexpected(remote.error());
  }
  if (remote->sctp_port != config_.sctp.remote_port) {
    return error(errors::kSdpUnsupportedPort, std::to_string(remote->sctp_port));
  }
  if (auto ok = start_ice(ice::Role::controlled); !ok) {
    return tl::unexpected(ok.error());
  }
  // RFC 8842 §5.2: answer "active" unless the offerer insists on being active itself.
  const Setup ours = remote->setup == Setup::active ? Setup::passive : Setup::active;
  dtls_client_ = ours == Setup::active;
  std::string answer = local_description(ours);
  if (auto ok = apply_remote(*remote, now); !ok) {
    return tl::unexpected(ok.error());
  }
  return answer;
}

base::Status PeerConnection::accept_answer(std::string_view sdp, Instant now) {
  if (closed_) {
    return error(errors::kClosed);
  }
  if (signaling_ != Signaling::have_local_offer) {
    return error(errors::kWrongState, "no offer pending");
  }
  auto remote = parse_description(sdp);
  if (!remote) {
    return tl::unexpected(remote.error());
  }
  if (remote->setup == Setup::actpass) {
    return error(errors::kSdpSetupConflict, "an answer must be active or passive");
  }
  if (remote->sctp_port != config_.sctp.remote_port) {
    return error(errors::kSdpUnsupportedPort, std::to_string(remote->sctp_port));
  }
  dtls_client_ = remote->setup == Setup::passive;
  return apply_remote(*remote, now);
}

bool PeerConnection::handle_datagram(Instant now, const ice::SocketAddress& from,
                                     const ice::SocketAddress& to, base::ByteView bytes) {
  last_now_ = now;
  if (closed_ || !agent_) {
    return false;
  }
  const auto outcome = agent_->handle_datagram(now, from, to, bytes);
  if (outcome == ice::DatagramOutcome::rejected) {
    return false;
  }
  if (outcome == ice::DatagramOutcome::application && is_dtls(bytes) && dtls_started_) {
    on_dtls_status(dtls_->handle_packet(bytes, now), now);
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
  if (close_deadline_ && *close_deadline_ <= now) {
    finish(close_reason_.value_or("closed"));
    return;
  }
  if (next_statistics_ && *next_statistics_ <= now && !closed_) {
    events_.push_back(Statistics{agent_->selected_pair(), agent_->state(), dtls_connected_});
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

void PeerConnection::pump(Instant now) {
  last_now_ = now;
  for (int round = 0; round < 1000 && !closed_; ++round) {
    bool moved = drain_ice(now);
    moved = drain_dtls(now) || moved;
    moved = drain_sctp(now) || moved;
    if (!moved) {
      return;
    }
  }
}

bool PeerConnection::drain_ice(Instant now) {
  if (!agent_) {
    return false;
  }
  bool moved = false;
  while (auto t = agent_->poll_transmit()) {
    transmits_.push_back(std::move(*t));
    moved = true;
  }
  while (auto e = agent_->poll_event()) {
    moved = true;
    if (auto* s = std::get_if<ice::StateChanged>(&*e)) {
      events_.push_back(IceStateChanged{s->state});
      if (s->state == ice::ConnectionState::connected && dtls_client_ == true) {
        start_dtls(now);
      } else if (s->state == ice::ConnectionState::failed) {
        fail(std::string(errors::kIceFailed), "no candidate pair works");
        return true;
      }
    } else if (auto* p = std::get_if<ice::SelectedPairChanged>(&*e)) {
      events_.push_back(SelectedPairChanged{p->local, p->remote});
    }
  }
  return moved;
}

void PeerConnection::start_dtls(Instant now) {
  if (dtls_started_ || !dtls_client_) {
    return;
  }
  dtls_started_ = true;
  on_dtls_status(dtls_->set_active(*dtls_client_, now), now);
}

void PeerConnection::send_dtls_datagram(base::ByteView bytes, Instant now) {
  auto sent = dtls_->send_application_data(bytes);
  (void)sent;  // a packet DTLS cannot take is lost; SCTP retransmits it
  // Drain at once: one SCTP packet per record, and the DTLS send queue never fills.
  drain_dtls(now);
}

void PeerConnection::transmit_dtls(std::size_t size) {
  // Before ICE has selected a pair a flight has nowhere to go; DTLS sends it again.
  if (agent_) {
    if (auto transmit = agent_->make_transmit(base::ByteView(buffer_.data(), size))) {
      transmits_.push_back(std::move(*transmit));
    }
  }
}

bool PeerConnection::drain_dtls(Instant now) {
  if (!dtls_started_) {
    return false;
  }
  bool moved = false;
  while (!closed_) {
    auto out = dtls_->poll_output(buffer_);
    if (!out) {
      return moved;
    }
    if (auto* timeout = std::get_if<dtls::Timeout>(&*out)) {
      if (timeout->at != Instant::max()) {
        dtls_timeout_ = timeout->at;
      } else {
        dtls_timeout_.reset();
      }
      return moved;
    }
    moved = true;
    if (auto* t = std::get_if<dtls::Transmit>(&*out)) {
      transmit_dtls(t->size);
    } else if (auto* data = std::get_if<dtls::ApplicationData>(&*out)) {
      // The association keeps packets that come before connect() for it.
      sctp_->handle_packet(base::ByteView(buffer_.data(), data->size), now);
    } else if (std::holds_alternative<dtls::Connected>(*out)) {
      on_dtls_connected(now);
    }
  }
  return moved;
}

void PeerConnection::on_dtls_connected(Instant now) {
  dtls_connected_ = true;
  events_.push_back(DtlsConnected{remote_fingerprint().value_or("")});
  // SCTP packets must fit one record (RFC 8261 §5); a limit below SCTP's minimum keeps the
  // configured size.
  (void)sctp_->set_mtu(dtls_->max_application_data());
  const auto role = *dtls_client_ ? sctp::DtlsRole::client : sctp::DtlsRole::server;
  if (auto ok = sctp_->connect(role, now); !ok) {
    fail(ok.error().code, ok.error().detail);
    return;
  }
  sctp_started_ = true;
}

bool PeerConnection::drain_sctp(Instant now) {
  bool moved = false;
  if (dtls_connected_) {
    while (auto packet = sctp_->poll_transmit()) {
      send_dtls_datagram(*packet, now);
      moved = true;
    }
  }
  while (auto e = sctp_->poll_event()) {
    moved = true;
    if (auto* o = std::get_if<ChannelOpened>(&*e)) {
      events_.push_back(std::move(*o));
    } else if (auto* m = std::get_if<ChannelMessage>(&*e)) {
      events_.push_back(std::move(*m));
    } else if (auto* c = std::get_if<ChannelClosed>(&*e)) {
      events_.push_back(std::move(*c));
    } else if (auto* a = std::get_if<sctp::AssociationClosed>(&*e)) {
      closing_ = true;
      finish(close_reason_.value_or(a->reason));
      return true;
    }
  }
  return moved;
}

void PeerConnection::on_dtls_status(const base::Status& status, Instant now) {
  if (status || !(dtls_->is_closing() || dtls_->is_closed())) {
    return;  // not fatal: an oversized datagram, or one before the role was set
  }
  // Send the alert DTLS queued for the peer before going quiet.
  drain_dtls(now);
  fail(status.error().code, status.error().detail);
}

void PeerConnection::fail(std::string code, std::string detail) {
  if (closed_) {
    return;
  }
  events_.push_back(Failed{code, std::move(detail)});
  closing_ = true;
  finish(std::move(code));
}

void PeerConnection::finish(std::string reason) {
  if (closed_) {
    return;
  }
  // The SHUTDOWN goes out before DTLS says close_notify.
  sctp_->shutdown();
  if (dtls_connected_) {
    while (auto packet = sctp_->poll_transmit()) {
      send_dtls_datagram(*packet, last_now_);
    }
  }
  dtls_->close();
  drain_dtls(last_now_);
  if (agent_) {
    while (auto t = agent_->poll_transmit()) {
      transmits_.push_back(std::move(*t));
    }
    agent_->close();
  }
  while (auto e = sctp_->poll_event()) {
    if (auto* c = std::get_if<ChannelClosed>(&*e)) {
      events_.push_back(std::move(*c));
    }
  }
  closed_ = true;
  events_.push_back(Closed{std::move(reason)});
}

}  // namespace webrtc::peer

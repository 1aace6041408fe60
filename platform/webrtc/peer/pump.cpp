// The data path of the peer connection: ICE carries DTLS, DTLS records carry SCTP packets one
// each (RFC 8261 §5), and every layer's output is moved on until none is left.

#include "platform/webrtc/peer/errors.hpp"
#include "platform/webrtc/peer/fingerprint.hpp"
#include "platform/webrtc/peer/peer_connection.hpp"

namespace webrtc::peer {
namespace {

// Enough for a peer's first handshake flight, small enough to hold for anyone.
constexpr std::size_t kMaxEarlyDtlsRecords = 8;
constexpr std::size_t kMaxEarlyDtlsBytes = 16384;

}  // namespace

void PeerConnection::pump(Instant now) {
  last_now_ = now;
  for (int round = 0; round < 1000 && !closed_; ++round) {
    bool moved = drain_ice(now);
    moved = replay_early_dtls(now) || moved;
    moved = drain_dtls(now) || moved;
    moved = drain_sctp(now) || moved;
    moved = drain_video() || moved;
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

bool PeerConnection::keep_early_dtls(const ice::SocketAddress& from, const ice::SocketAddress& to,
                                     base::ByteView bytes) {
  if (!agent_->is_local_base(to) || early_dtls_.size() >= kMaxEarlyDtlsRecords ||
      early_dtls_bytes_ + bytes.size() > kMaxEarlyDtlsBytes) {
    return false;
  }
  early_dtls_.push_back(EarlyRecord{from, to, base::Bytes(bytes.begin(), bytes.end())});
  early_dtls_bytes_ += bytes.size();
  return true;
}

bool PeerConnection::replay_early_dtls(Instant now) {
  if (early_dtls_.empty() || !dtls_started_ || !agent_ || !agent_->selected_pair()) {
    return false;
  }
  auto early = std::move(early_dtls_);
  early_dtls_.clear();
  early_dtls_bytes_ = 0;
  for (const auto& record : early) {
    // Only records from a candidate the agent now knows; anything else stays dropped.
    if (closed_ || agent_->handle_datagram(now, record.from, record.to, record.bytes) !=
                       ice::DatagramOutcome::application) {
      continue;
    }
    on_dtls_status(dtls_->handle_packet(record.bytes, now), now);
  }
  return true;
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
    } else if (auto* keys = std::get_if<dtls::KeyingMaterial>(&*out)) {
      start_video(*keys);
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

#include "platform/webrtc/dtls/endpoint.hpp"

#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

#include "platform/base/hex.hpp"
#include "platform/webrtc/dtls/internal/datagram_bio.hpp"

// Retransmission on the caller's clock relies on OpenSSL 3.0/3.1 handing the BIO the address of
// its next-timeout field (see DatagramBio::expire_backend_timer). Later releases copy the value;
// check that path again before building with them.
#if OPENSSL_VERSION_NUMBER >= 0x30200000L
#error "DTLS retransmission driving needs review for OpenSSL 3.2 and later"
#endif

namespace webrtc::dtls {
namespace {

// RFC 6347 §4.1.1: a record carries at most 2^14 + 2048 bytes plus its 13-byte header.
constexpr std::size_t kMaxDatagram = 13 + 16384 + 2048;
// RFC 6347 §4.2.4.1: back off up to 60 s.
constexpr std::chrono::milliseconds kMaxRetransmitInterval{60'000};
// OpenSSL's own timer is set so far out that it never fires by the wall clock; we expire it
// ourselves when the caller's clock says so.
constexpr unsigned int kBackendTimerUs = 3'600'000'000u;

constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr const char kExporterLabel[] = "EXTRACTOR-dtls_srtp";

std::string openssl_errors() {
  std::string text;
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) {
      text += "; ";
    }
    text += buf;
  }
  return text.empty() ? "no OpenSSL error recorded" : text;
}

base::Status config_error(std::string_view what) {
  return base::fail(errors::kConfigInvalid, std::string(what));
}

base::Status check_config(const Config& c) {
  if (c.mtu < kMinMtu) {
    return config_error("mtu " + std::to_string(c.mtu) + " is below the minimum of " +
                        std::to_string(kMinMtu));
  }
  if (c.mtu > kMaxDatagram) {
    return config_error("mtu " + std::to_string(c.mtu) + " is above the largest DTLS datagram");
  }
  if (c.handshake_timeout.count() <= 0 || c.initial_retransmit.count() <= 0 ||
      c.max_retransmits < 0) {
    return config_error("handshake and retransmission limits must be positive");
  }
  if (c.max_received_records == 0 || c.max_outgoing_records == 0 || c.aead_record_limit == 0) {
    return config_error("record queue sizes and the record limit must be positive");
  }
  return {};
}

std::string srtp_profile_list(const std::vector<SrtpProfile>& profiles) {
  std::string list;
  for (SrtpProfile p : profiles) {
    if (!list.empty()) {
      list += ":";
    }
    list += srtp_profile_name(p);
  }
  return list;
}

}  // namespace

struct Endpoint::Backend {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;

  ~Backend() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  static int verify_cb(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<Endpoint*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char* der = nullptr;
    const int len = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
    bool ok = false;
    if (len > 0) {
      ok = self->check_peer(base::ByteView(der, static_cast<std::size_t>(len)));
    }
    OPENSSL_free(der);
    if (!ok) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    }
    return ok ? 1 : 0;
  }

  static unsigned int timer_cb(SSL* /*ssl*/, unsigned int /*previous_us*/) {
    return kBackendTimerUs;
  }

  [[nodiscard]] base::Status configure(const Config& config, Version version, Endpoint* owner) {
    if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, version == Version::kDtls12 ? DTLS1_2_VERSION : 0) !=
            1 ||
        SSL_CTX_set_cipher_list(ctx, kCipherList) != 1 ||
        SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
      return base::fail(errors::kBackendFailed, openssl_errors());
    }
    // Renegotiation and session resumption have no place in a per-session WebRTC handshake.
    // As server our suite order wins, so the listed preference holds in both roles.
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (!config.srtp_profiles.empty() &&
        SSL_CTX_set_tlsext_use_srtp(ctx, srtp_profile_list(config.srtp_profiles).c_str()) != 0) {
      return base::fail(errors::kBackendFailed, openssl_errors());
    }
    int mode = SSL_VERIFY_PEER;
    if (config.require_client_certificate) {
      mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    SSL_CTX_set_verify(ctx, mode, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &Backend::verify_cb, owner);
    return {};
  }

  [[nodiscard]] base::Status load_identity(base::ByteView cert_der, base::ByteView key_der) {
    const unsigned char* p = cert_der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
    const bool cert_whole = cert != nullptr && p == cert_der.data() + cert_der.size();
    const bool cert_ok = cert_whole && SSL_CTX_use_certificate(ctx, cert) == 1;
    X509_free(cert);
    if (!cert_ok) {
      return base::fail(errors::kBadCertificate, openssl_errors());
    }
    p = key_der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der.size()));
    const bool key_ok = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                        SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
    if (!key_ok) {
      return base::fail(errors::kBadPrivateKey, openssl_errors());
    }
    return {};
  }
};

Endpoint::Endpoint(Config config, Version version, Instant now)
    : config_(std::move(config)), version_(version), now_(now) {}

Endpoint::~Endpoint() {
  backend_.reset();
  bio_.reset();
}

base::Result<std::unique_ptr<Endpoint>> Endpoint::create(base::ByteView certificate_der,
                                                         base::ByteView private_key_der,
                                                         Instant now, Version version,
                                                         Config config) {
  if (auto ok = check_config(config); !ok) {
    return base::fail(ok.error());
  }
  if (version == Version::kDtls13) {
    return base::fail(errors::kVersionUnsupported, "the OpenSSL 3.0 backend has no DTLS 1.3");
  }
  ERR_clear_error();
  std::unique_ptr<Endpoint> ep(new Endpoint(std::move(config), version, now));
  Endpoint* raw = ep.get();
  ep->bio_ = std::make_unique<internal::DatagramBio>(
      ep->config_.mtu, [raw](bool running) { raw->on_backend_timer(running); });
  ep->backend_ = std::make_unique<Backend>();
  Backend& b = *ep->backend_;
  b.ctx = SSL_CTX_new(DTLS_method());
  if (b.ctx == nullptr || ep->bio_->bio() == nullptr) {
    return base::fail(errors::kBackendFailed, openssl_errors());
  }
  if (auto ok = b.configure(ep->config_, version, raw); !ok) {
    return base::fail(ok.error());
  }
  if (auto ok = b.load_identity(certificate_der, private_key_der); !ok) {
    return base::fail(ok.error());
  }
  b.ssl = SSL_new(b.ctx);
  if (b.ssl == nullptr || BIO_up_ref(ep->bio_->bio()) != 1) {
    return base::fail(errors::kBackendFailed, openssl_errors());
  }
  // One reference serves as both read and write BIO; the SSL object owns it from here.
  SSL_set_bio(b.ssl, ep->bio_->bio(), ep->bio_->bio());
  DTLS_set_timer_cb(b.ssl, &Backend::timer_cb);
  return ep;
}

void Endpoint::set_remote_fingerprint(const base::Sha256Digest& digest) {
  remote_fingerprint_ = digest;
}

base::Status Endpoint::set_active(bool active, Instant now) {
  now_ = now;
  if (state_ == State::kClosing || state_ == State::kClosed) {
    return base::fail(errors::kClosed);
  }
  if (active_.has_value()) {
    if (*active_ == active) {
      return {};
    }
    return base::fail(errors::kRoleAlreadySet);
  }
  active_ = active;
  if (active) {
    SSL_set_connect_state(backend_->ssl);
  } else {
    SSL_set_accept_state(backend_->ssl);
  }
  state_ = State::kHandshaking;
  // A client's handshake starts now; a server's with the first datagram it hears, since the
  // peer may still be finding a path (ICE) when the role is set.
  if (active) {
    handshake_deadline_ = now + config_.handshake_timeout;
  }
  retransmit_interval_ = config_.initial_retransmit;
  return active ? drive_handshake() : base::Status{};
}

base::Status Endpoint::handle_datagram(base::ByteView datagram, Instant now) {
  now_ = now;
  if (state_ == State::kClosing || state_ == State::kClosed) {
    return {};
  }
  if (!active_.has_value()) {
    return base::fail(errors::kRoleNotSet);
  }
  if (datagram.empty()) {
    return {};  // holds no record
  }
  if (datagram.size() > kMaxDatagram) {
    return base::fail(errors::kDatagramTooLarge, std::to_string(datagram.size()) + " bytes");
  }
  if (state_ == State::kHandshaking && handshake_deadline_ == Instant::max()) {
    handshake_deadline_ = now + config_.handshake_timeout;
  }
  bio_->push_incoming(datagram);
  auto status = drive();
  bio_->clear_incoming();
  return status;
}

base::Status Endpoint::drive() {
  if (state_ == State::kHandshaking) {
    if (auto ok = drive_handshake(); !ok) {
      return ok;
    }
  }
  if (state_ == State::kConnected) {
    return drive_reads();
  }
  return {};
}

base::Status Endpoint::drive_handshake() {
  ERR_clear_error();
  const int r = SSL_do_handshake(backend_->ssl);
  if (r == 1) {
    return on_handshake_done();
  }
  const int err = SSL_get_error(backend_->ssl, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    return {};
  }
  if (fingerprint_failed_) {
    return fail(errors::kFingerprintMismatch, fingerprint_detail_);
  }
  return fail(errors::kHandshakeFailed, openssl_errors());
}

bool Endpoint::check_peer(base::ByteView leaf_der) {
  if (!remote_fingerprint_.has_value()) {
    fingerprint_failed_ = true;
    fingerprint_detail_ = "no remote fingerprint to check the peer certificate against";
    return false;
  }
  const base::Sha256Digest digest = base::sha256(leaf_der);
  if (!base::constant_time_equal(digest, *remote_fingerprint_)) {
    fingerprint_failed_ = true;
    fingerprint_detail_ = "peer certificate fingerprint " + base::hex_upper(digest) +
                          " does not match the remote fingerprint";
    return false;
  }
  peer_certificate_der_.assign(leaf_der.begin(), leaf_der.end());
  return true;
}

base::Status Endpoint::on_handshake_done() {
  SSL* ssl = backend_->ssl;
  // Without a verified peer certificate there is nothing the remote fingerprint vouches for.
  if (peer_certificate_der_.empty()) {
    return fail(errors::kFingerprintMismatch, "peer sent no certificate to check the fingerprint");
  }
  peer_fingerprint_ = base::sha256(peer_certificate_der_);
  pending_peer_certificate_ = PeerCertificate{peer_certificate_der_, *peer_fingerprint_};
  if (const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl); p != nullptr) {
    const auto profile = srtp_profile_from_id(static_cast<std::uint16_t>(p->id));
    if (!profile) {
      return fail(errors::kHandshakeFailed, "peer chose an SRTP profile we did not offer");
    }
    const SrtpKeyLengths len = srtp_key_lengths(*profile);
    base::SecretBytes material(base::Bytes(2 * (len.key + len.salt)));
    if (SSL_export_keying_material(ssl, material.data(), material.size(), kExporterLabel,
                                   sizeof kExporterLabel - 1, nullptr, 0, 0) != 1) {
      return fail(errors::kHandshakeFailed, "keying material export: " + openssl_errors());
    }
    pending_keying_material_ = KeyingMaterial{*profile, std::move(material)};
  }
  pending_connected_ = true;
  state_ = State::kConnected;
  retransmit_at_.reset();
  handshake_deadline_ = Instant::max();
  return {};
}

base::Status Endpoint::drive_reads() {
  SSL* ssl = backend_->ssl;
  std::uint8_t buf[16384];
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      if (received_.size() < config_.max_received_records) {
        received_.emplace_back(buf, buf + n);
      } else {
        ++received_dropped_;  // DTLS is lossy; SCTP above retransmits.
      }
      continue;
    }
    const int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      return {};
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
      // Peer's close_notify: answer with ours (RFC 5246 §7.2.1).
      SSL_shutdown(ssl);
      state_ = State::kClosing;
      return {};
    }
    return fail(errors::kProtocolError, openssl_errors());
  }
}

base::Status Endpoint::fail(base::ErrorCode code, std::string detail) {
  state_ = State::kClosed;
  retransmit_at_.reset();
  handshake_deadline_ = Instant::max();
  return base::fail(code, std::move(detail));
}

base::Result<Output> Endpoint::poll_output(std::span<std::uint8_t> buffer) {
  if (bio_->has_outgoing()) {
    const base::Bytes& d = bio_->front_outgoing();
    if (d.size() > buffer.size()) {
      return base::fail(errors::kBufferTooSmall, std::to_string(d.size()));
    }
    std::copy(d.begin(), d.end(), buffer.begin());
    const std::size_t size = d.size();
    bio_->pop_outgoing();
    return Transmit{size};
  }
  if (pending_peer_certificate_) {
    Output out = std::move(*pending_peer_certificate_);
    pending_peer_certificate_.reset();
    return out;
  }
  if (pending_keying_material_) {
    Output out = std::move(*pending_keying_material_);
    pending_keying_material_.reset();
    return out;
  }
  if (pending_connected_) {
    pending_connected_ = false;
    return Connected{};
  }
  if (!received_.empty()) {
    const base::Bytes& r = received_.front();
    if (r.size() > buffer.size()) {
      return base::fail(errors::kBufferTooSmall, std::to_string(r.size()));
    }
    std::copy(r.begin(), r.end(), buffer.begin());
    const std::size_t size = r.size();
    received_.pop_front();
    return ApplicationData{size};
  }
  return Timeout{next_deadline().value_or(Instant::max())};
}

std::optional<Instant> Endpoint::next_deadline() const {
  if (state_ != State::kHandshaking) {
    return std::nullopt;
  }
  Instant at = handshake_deadline_;
  if (retransmit_at_ && *retransmit_at_ < at) {
    at = *retransmit_at_;
  }
  return at;
}

base::Status Endpoint::handle_timeout(Instant now) {
  now_ = now;
  if (state_ != State::kHandshaking) {
    return {};
  }
  if (now >= handshake_deadline_) {
    return fail(errors::kHandshakeTimeout, "handshake did not finish in time");
  }
  if (!retransmit_at_ || now < *retransmit_at_) {
    return {};
  }
  if (retransmits_ >= config_.max_retransmits) {
    return fail(errors::kHandshakeTimeout,
                "no answer after " + std::to_string(retransmits_) + " retransmissions");
  }
  ++retransmits_;
  retransmit_interval_ = std::min(retransmit_interval_ * 2, kMaxRetransmitInterval);
  ERR_clear_error();
  in_forced_retransmit_ = true;
  const bool expired = bio_->expire_backend_timer();
  const int r = expired ? DTLSv1_handle_timeout(backend_->ssl) : 0;
  in_forced_retransmit_ = false;
  if (r < 0) {
    return fail(errors::kHandshakeFailed, openssl_errors());
  }
  if (r == 0) {
    retransmit_at_.reset();  // OpenSSL had nothing in flight after all.
  }
  return {};
}

void Endpoint::on_backend_timer(bool running) {
  if (!running) {
    retransmit_at_.reset();
    retransmits_ = 0;
    retransmit_interval_ = config_.initial_retransmit;
    return;
  }
  if (!in_forced_retransmit_) {
    // A new flight starts a new back-off sequence.
    retransmits_ = 0;
    retransmit_interval_ = config_.initial_retransmit;
  }
  retransmit_at_ = now_ + retransmit_interval_;
}

base::Status Endpoint::send_application_data(base::ByteView data) {
  if (state_ == State::kClosing || state_ == State::kClosed) {
    return base::fail(errors::kClosed);
  }
  if (state_ != State::kConnected) {
    return base::fail(errors::kNotConnected);
  }
  if (data.empty()) {
    return {};
  }
  if (data.size() > max_application_data()) {
    return base::fail(errors::kRecordTooLarge,
                      std::to_string(data.size()) + " > " + std::to_string(max_application_data()));
  }
  if (bio_->outgoing_count() >= config_.max_outgoing_records) {
    return base::fail(errors::kSendQueueFull);
  }
  if (records_sent_ >= config_.aead_record_limit) {
    return base::fail(errors::kRecordLimit);
  }
  ERR_clear_error();
  const int n = SSL_write(backend_->ssl, data.data(), static_cast<int>(data.size()));
  if (n != static_cast<int>(data.size())) {
    return fail(errors::kProtocolError, openssl_errors());
  }
  ++records_sent_;
  return {};
}

std::size_t Endpoint::max_application_data() const {
  if (state_ != State::kConnected) {
    return 0;
  }
  return std::min<std::size_t>(DTLS_get_data_mtu(backend_->ssl), 16384);
}

std::optional<std::uint16_t> Endpoint::protocol_version() const {
  if (version_ == Version::kDtls12) {
    return kDtls12WireVersion;
  }
  if (state_ == State::kNew || state_ == State::kHandshaking) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(SSL_version(backend_->ssl));
}

bool Endpoint::is_closing() const {
  return (state_ == State::kClosing || state_ == State::kClosed) && bio_->has_outgoing();
}

bool Endpoint::is_closed() const {
  return (state_ == State::kClosing || state_ == State::kClosed) && !bio_->has_outgoing();
}

void Endpoint::close() {
  if (state_ == State::kClosing || state_ == State::kClosed) {
    return;
  }
  if (state_ == State::kConnected) {
    ERR_clear_error();
    SSL_shutdown(backend_->ssl);
    state_ = State::kClosing;
    return;
  }
  state_ = State::kClosed;
  retransmit_at_.reset();
  handshake_deadline_ = Instant::max();
}

}  // namespace webrtc::dtls

#pragma once
// A sans-IO DTLS 1.2 endpoint (RFC 6347) with use_srtp (RFC 5764), on OpenSSL 3.0.
//
// It owns no socket, no thread and reads no clock: the caller feeds datagrams and instants in
// and polls datagrams, timeouts and events out. One owner drives it, one call at a time; it may
// move between threads between calls.
//
// Typical loop (the stack's session actor):
//
//   auto ep = Endpoint::create(cert_der, key_der, now, Version::kDtls12, {});
//   (*ep)->set_remote_fingerprint(fingerprint_from_sdp);
//   (*ep)->set_active(setup_is_active, now);        // RFC 5763 §5: "active" is the client
//   for (;;) {
//     auto out = (*ep)->poll_output(buffer);        // drain until a Timeout comes back
//     ... send Transmit, hand ApplicationData to SCTP, start SRTP on KeyingMaterial ...
//     wait for a datagram (handle_datagram) or the Timeout instant (handle_timeout)
//   }
//
// The peer's certificate is never trusted by a chain: it is accepted only when its SHA-256
// digest equals the fingerprint set with `set_remote_fingerprint` (RFC 5763 §5, RFC 8122). The
// check runs while the peer's Certificate message is processed, so a mismatch aborts the
// handshake with a bad_certificate alert and no application data is ever accepted.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/dtls/errors.hpp"
#include "platform/webrtc/dtls/srtp_profile.hpp"

namespace webrtc::dtls {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

enum class Version { kDtls12, kDtls13, kAuto };

// Wire versions reported by `protocol_version`.
inline constexpr std::uint16_t kDtls12WireVersion = 0xFEFD;
inline constexpr std::uint16_t kDtls13WireVersion = 0xFEFC;

inline constexpr std::size_t kMinMtu = 64;
inline constexpr std::size_t kDefaultMtu = 1150;

struct Config {
  // Largest datagram the endpoint writes, DTLS record headers included.
  std::size_t mtu = kDefaultMtu;
  // The whole handshake must finish within this time: for a client from set_active, for a
  // server from the first datagram it receives.
  std::chrono::milliseconds handshake_timeout{40'000};
  // First retransmission of a flight; doubled per retransmission (RFC 6347 §4.2.4.1).
  std::chrono::milliseconds initial_retransmit{1'000};
  // A flight is sent at most 1 + max_retransmits times before the handshake fails.
  int max_retransmits = 4;
  // Records sent under one key before sending is refused (AEAD usage limit).
  std::uint64_t aead_record_limit = std::uint64_t{1} << 23;
  // As server, insist on a client certificate (WebRTC peers always send one).
  bool require_client_certificate = true;
  // Received application records kept until polled; further ones are dropped.
  std::size_t max_received_records = 30;
  // Datagrams waiting to be polled beyond which `send_application_data` refuses.
  std::size_t max_outgoing_records = 10;
  // use_srtp profiles we offer, most preferred first; empty offers no use_srtp.
  std::vector<SrtpProfile> srtp_profiles = {
      SrtpProfile::kAes128CmSha1_80, SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAeadAes256Gcm};
};

// Outputs of `poll_output`, in the order they become available.
struct Transmit {  // a datagram to send, in the first `size` bytes of the caller's buffer
  std::size_t size;
};
struct Timeout {  // call handle_timeout at this instant (Instant::max(): nothing pending)
  Instant at;
};
struct PeerCertificate {  // the peer's leaf certificate, once the handshake has finished
  base::Bytes der;
  base::Sha256Digest fingerprint;
};
struct KeyingMaterial {  // RFC 5764 §4.2 exporter output for the negotiated profile
  SrtpProfile profile;
  base::SecretBytes material;
};
struct Connected {};
struct ApplicationData {  // one received record, in the first `size` bytes of the buffer
  std::size_t size;
};
using Output =
    std::variant<Transmit, Timeout, PeerCertificate, KeyingMaterial, Connected, ApplicationData>;

namespace internal {
class DatagramBio;
}

class Endpoint {
 public:
  // Builds an endpoint from our certificate (DER) and its private key (PKCS#8 DER). The role is
  // set later with `set_active`. Errors: "dtls_config_invalid", "dtls_version_unsupported",
  // "dtls_bad_certificate", "dtls_bad_private_key", "dtls_backend_failed".
  [[nodiscard]] static base::Result<std::unique_ptr<Endpoint>> create(
      base::ByteView certificate_der, base::ByteView private_key_der, Instant now, Version version,
      Config config = {});

  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The SHA-256 digest the peer's certificate must have (from the remote SDP's a=fingerprint).
  // Must be set before the peer's Certificate arrives; without it the handshake fails with
  // "dtls_fingerprint_mismatch".
  void set_remote_fingerprint(const base::Sha256Digest& digest);

  // true: DTLS client (sends the ClientHello now); false: server. Once only; a repeat with the
  // same role is a no-op. Errors: "dtls_role_already_set", "dtls_closed".
  [[nodiscard]] base::Status set_active(bool active, Instant now);

  // Feeds one received datagram. Fatal errors close the endpoint (is_closed() becomes true)
  // after queueing an alert for the peer: "dtls_fingerprint_mismatch", "dtls_handshake_failed",
  // "dtls_protocol_error". Non-fatal: "dtls_role_not_set", "dtls_datagram_too_large".
  // Datagrams after the close are ignored.
  [[nodiscard]] base::Status handle_datagram(base::ByteView datagram, Instant now);

  // Next output. Transmit and ApplicationData are written into `buffer`; if it is too small the
  // call fails with "dtls_buffer_too_small" and the output stays queued. When nothing else is
  // pending, a Timeout is returned (Instant::max() when no timer runs).
  [[nodiscard]] base::Result<Output> poll_output(std::span<std::uint8_t> buffer);

  // Drives retransmission (RFC 6347 §4.2.4) and the handshake limit. Calls before the timeout
  // are harmless. Errors (fatal): "dtls_handshake_timeout", "dtls_handshake_failed".
  [[nodiscard]] base::Status handle_timeout(Instant now);

  // Sends one application record (an SCTP packet). Errors: "dtls_not_connected",
  // "dtls_closed", "dtls_record_too_large" (see max_application_data), "dtls_send_queue_full",
  // "dtls_record_limit", "dtls_protocol_error".
  [[nodiscard]] base::Status send_application_data(base::ByteView data);

  // Largest application record that fits the MTU with the negotiated cipher; 0 before the
  // handshake has finished.
  std::size_t max_application_data() const;

  // Whether the role is client; nullopt before set_active.
  std::optional<bool> is_active() const { return active_; }
  // 0xFEFD for a DTLS 1.2 endpoint; for kAuto nullopt until the handshake has settled it.
  std::optional<std::uint16_t> protocol_version() const;
  bool is_connected() const { return state_ == State::kConnected; }
  // SHA-256 of the peer's certificate once the handshake has accepted it.
  std::optional<base::Sha256Digest> peer_fingerprint() const { return peer_fingerprint_; }
  // Closing: close() was called or the peer sent close_notify, and our alert is still queued.
  bool is_closing() const;
  // Closed: finished (orderly or by a fatal error) and nothing is left to send.
  bool is_closed() const;
  // Starts an orderly close: queues close_notify (RFC 5246 §7.2.1). Idempotent.
  void close();

 private:
  enum class State { kNew, kHandshaking, kConnected, kClosing, kClosed };
  struct Backend;

  Endpoint(Config config, Version version, Instant now);
  [[nodiscard]] base::Status drive();
  [[nodiscard]] base::Status drive_handshake();
  [[nodiscard]] base::Status drive_reads();
  [[nodiscard]] base::Status on_handshake_done();
  [[nodiscard]] base::Status fail(base::ErrorCode code, std::string detail);
  bool check_peer(base::ByteView leaf_der);
  void on_backend_timer(bool running);
  std::optional<Instant> next_deadline() const;

  Config config_;
  Version version_;
  Instant now_;
  State state_ = State::kNew;
  std::optional<bool> active_;
  std::optional<base::Sha256Digest> remote_fingerprint_;
  bool fingerprint_failed_ = false;
  std::string fingerprint_detail_;

  // The BIO outlives the OpenSSL objects that hold a reference to it (members die in reverse).
  std::unique_ptr<internal::DatagramBio> bio_;
  std::unique_ptr<Backend> backend_;

  // Retransmission timer on the caller's clock.
  Instant handshake_deadline_{Instant::max()};
  std::optional<Instant> retransmit_at_;
  std::chrono::milliseconds retransmit_interval_{0};
  int retransmits_ = 0;
  bool in_forced_retransmit_ = false;

  base::Bytes peer_certificate_der_;  // set once the verify hook has accepted the peer
  std::optional<base::Sha256Digest> peer_fingerprint_;
  std::optional<PeerCertificate> pending_peer_certificate_;
  std::optional<KeyingMaterial> pending_keying_material_;
  bool pending_connected_ = false;
  std::deque<base::Bytes> received_;
  std::uint64_t records_sent_ = 0;
  std::uint64_t received_dropped_ = 0;
};

}  // namespace webrtc::dtls

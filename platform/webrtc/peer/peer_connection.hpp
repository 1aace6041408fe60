#pragma once
// A sans-IO peer connection for data channels: ICE, then DTLS on the selected pair, then SCTP
// inside DTLS records (RFC 8261, RFC 8831). Optionally one H.264 video track bundled on the
// same transport, keyed from the DTLS handshake (RFC 5764) and told apart from DTLS and STUN
// by its first byte (RFC 7983). It owns no socket, no thread and reads no clock
// (the SCTP library dates its chunks by the wall clock, see sctp/association.hpp).
//
//   auto pc = PeerConnection::create(config, now);        // candidates already gathered
//   auto id = pc.value()->create_channel({.label = "chat"}); // before the offer
//   auto offer = pc.value()->create_offer();               // send it; later:
//   pc.value()->accept_answer(answer_text, now);
//   loop:
//     pc->handle_datagram(now, from, to, bytes) or pc->handle_timeout(now)
//     while (auto t = pc->poll_transmit()) send t->bytes from t->source to t->destination
//     while (auto e = pc->poll_event()) ...
//     sleep until pc->poll_timeout()
//
// The offerer is the controlling ICE agent and offers "actpass"; the answerer answers
// "active" and opens the DTLS handshake (RFC 8842 §5.2) once ICE has a pair. The peer's
// certificate must match the fingerprint of its description (RFC 8122). One owner drives a
// connection, one call at a time; all connections of a process share one time base (the SCTP
// library's timers are process-wide).

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/peer/config.hpp"
#include "platform/webrtc/peer/description.hpp"
#include "platform/webrtc/peer/events.hpp"

namespace webrtc::peer {

using Instant = std::chrono::steady_clock::time_point;

class PeerConnection {
 public:
  // Builds the DTLS endpoint and the SCTP association. Errors: "peer_invalid_config", the
  // DTLS provider's errors ("crypto_error"), "ice_random_failed", "sctp_init_failed",
  // "sctp_invalid_config", and the ICE codes of a refused local candidate.
  [[nodiscard]] static base::Result<std::unique_ptr<PeerConnection>> create(PeerConfig config,
                                                                            Instant now);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // A gathered candidate, before the description that should carry it is written (one added
  // later is used by ICE but not announced: there is no trickling). Errors: "peer_closed",
  // "ice_candidate_unsupported", "ice_candidate_limit".
  [[nodiscard]] base::Status add_local_candidate(ice::Candidate candidate);

  // A data channel; its id is final at once. Channels made before the offer are announced
  // when the association comes up. Errors: those of sctp::Association::create_channel,
  // "peer_closed".
  [[nodiscard]] base::Result<ChannelId> create_channel(sctp::ChannelConfig config);

  // Puts a video section into our offer, with `direction` as we see it. Before the offer only.
  // Errors: "peer_wrong_state", "peer_closed". Returns the section's mid.
  [[nodiscard]] base::Result<std::string> add_video(MediaDirection direction);

  // The local offer (setup "actpass", every local candidate). May be asked again until an
  // answer is accepted. Errors: "peer_wrong_state" (a remote description is already
  // applied), "peer_closed", "ice_*" from the agent.
  [[nodiscard]] base::Result<std::string> create_offer();
  // Applies a remote offer and returns our answer: "active" (we open DTLS once ICE has a
  // pair), or "passive" when the offer itself says "active". Errors: the codes of
  // parse_description, "sdp_unsupported_port", "peer_wrong_state" (we offered, or already applied
  // one), "peer_closed", "ice_*".
  [[nodiscard]] base::Result<std::string> accept_offer(std::string_view sdp, Instant now);
  // Applies the answer to our offer. Errors: the codes of parse_description,
  // "sdp_setup_conflict" (an answer must be active or passive), "sdp_unsupported_port",
  // "peer_wrong_state" (no offer pending), "peer_closed".
  [[nodiscard]] base::Status accept_answer(std::string_view sdp, Instant now);

  // One received datagram; `to` is the local address it arrived on. false: it belongs to no
  // candidate pair of ours (or the connection is closed) and was dropped untouched.
  bool handle_datagram(Instant now, const ice::SocketAddress& from, const ice::SocketAddress& to,
                       base::ByteView bytes);
  void handle_timeout(Instant now);

  std::optional<ice::Transmit> poll_transmit();
  std::optional<Event> poll_event();
  // When handle_timeout has work next; none when nothing runs.
  std::optional<Instant> poll_timeout() const;

  // Sends one message whole, or not at all for now (would_block). Errors: the codes of
  // sctp::Association::write, "peer_closed".
  [[nodiscard]] base::Result<sctp::WriteOutcome> write(ChannelId id, sctp::MessageKind kind,
                                                       base::ByteView data);
  // Sends one access unit (Annex B) at `rtp_timestamp` (90 kHz), on `payload_type` when given
  // (a negotiated H.264 type), else on the type used last. Errors: "peer_video_not_ready" (no
  // track, not connected, we may not send, or the type was not negotiated), the track's codes
  // ("h264_bad_access_unit", "rtp_send_queue_full", ...), "peer_closed".
  [[nodiscard]] base::Status send_video(base::ByteView annex_b, std::uint32_t rtp_timestamp,
                                        Instant now,
                                        std::optional<std::uint8_t> payload_type = std::nullopt);
  // Asks the peer for a keyframe (PLI if negotiated, else FIR). Errors: "peer_video_not_ready",
  // "rtp_keyframe_request_unavailable", "peer_closed".
  [[nodiscard]] base::Status request_keyframe(Instant now);
  // The negotiated video section: mid, our direction, codecs. None before both descriptions.
  const std::optional<MediaAdded>& video() const { return video_; }
  // A track exists and DTLS is up, and we may send on it.
  bool video_can_send() const;
  bool keyframe_request_possible(bool fir) const;
  std::optional<rtp::TrackStats> video_stats() const;
  std::optional<double> egress_bandwidth_bps() const;

  // Resets the channel's stream (RFC 8831 §6.7); ChannelClosed follows. Errors:
  // "unknown_channel", "peer_closed".
  [[nodiscard]] base::Status close_channel(ChannelId id);
  std::optional<sctp::ChannelInfo> channel(ChannelId id) const;

  // Graceful close: SCTP SHUTDOWN, then, once the association has ended (or after
  // `close_timeout`), the DTLS close_notify; ICE stops and Closed ("closed") follows. Before the
  // association is up everything ends at once. Transmits queued by then should still be sent.
  // Idempotent.
  void close(Instant now);

  // "sha-256 AA:BB:..." of our certificate, as our descriptions carry it.
  const std::string& local_fingerprint() const { return local_fingerprint_; }
  // The peer certificate's fingerprint, once DTLS has accepted it.
  std::optional<std::string> remote_fingerprint() const;
  ice::ConnectionState ice_state() const;
  std::optional<ice::SelectedPair> selected_pair() const;
  bool dtls_connected() const { return dtls_connected_; }
  // A graceful close is under way: the SCTP shutdown has been sent.
  bool is_closing() const { return closing_ && !closed_; }
  // Closed: by close(), the peer, or a failure; nothing more is sent or taken.
  bool is_closed() const { return closed_; }

 private:
  enum class Signaling : std::uint8_t { stable, have_local_offer, done };

  PeerConnection(PeerConfig config, std::unique_ptr<crypto::DtlsInstance> dtls,
                 std::unique_ptr<sctp::Association> sctp, std::string local_fingerprint);

  [[nodiscard]] base::Status start_ice(ice::Role role);
  // parse_description, and the SCTP port we talk to.
  [[nodiscard]] base::Result<Description> read_remote(std::string_view sdp) const;
  void apply_remote(const Description& remote, Instant now);
  std::string local_description(Setup setup) const;
  // The video section of our answer to `remote`, when we take video at all.
  std::optional<VideoSection> answer_video(const VideoSection& remote) const;
  void negotiate_video(const std::optional<VideoSection>& remote);
  void start_video(const dtls::KeyingMaterial& keys);
  bool drain_video();

  void pump(Instant now);
  bool drain_ice(Instant now);
  bool drain_dtls(Instant now);
  bool drain_sctp(Instant now);
  void handle_media(base::ByteView bytes, Instant now);
  void send_dtls_datagram(base::ByteView bytes, Instant now);
  void transmit_dtls(std::size_t size);
  void start_dtls(Instant now);
  bool keep_early_dtls(const ice::SocketAddress& from, const ice::SocketAddress& to,
                       base::ByteView bytes);
  bool replay_early_dtls(Instant now);
  void on_dtls_connected(Instant now);
  void on_dtls_status(const base::Status& status, Instant now);
  void fail(std::string code, std::string detail);
  void finish(std::string reason);

  PeerConfig config_;
  std::unique_ptr<crypto::DtlsInstance> dtls_;
  std::unique_ptr<sctp::Association> sctp_;
  std::unique_ptr<ice::Agent> agent_;
  std::string local_fingerprint_;
  std::uint64_t session_id_ = 0;

  // What our description says about video (offered, or answered), and what both agreed on.
  std::optional<VideoSection> local_video_;
  std::optional<MediaAdded> video_;
  std::optional<std::uint32_t> remote_video_ssrc_;
  std::unique_ptr<rtp::VideoTrack> track_;

  Signaling signaling_ = Signaling::stable;
  std::optional<bool> dtls_client_;  // known once both descriptions are
  bool dtls_started_ = false;
  bool dtls_connected_ = false;
  bool sctp_started_ = false;
  bool closing_ = false;
  bool closed_ = false;

  Instant last_now_{};
  std::optional<Instant> dtls_timeout_;
  std::optional<Instant> next_statistics_;
  std::optional<Instant> close_deadline_;
  std::optional<std::string> close_reason_;
  std::deque<ice::Transmit> transmits_;
  std::deque<Event> events_;
  // DTLS records that came before DTLS could answer over a selected pair: the peer may send
  // its first flight from a pair still being checked. Bounded; handed to DTLS once it can.
  struct EarlyRecord {
    ice::SocketAddress from;
    ice::SocketAddress to;
    base::Bytes bytes;
  };
  std::vector<EarlyRecord> early_dtls_;
  std::size_t early_dtls_bytes_ = 0;
  base::Bytes buffer_ = base::Bytes(65536);
};

}  // namespace webrtc::peer

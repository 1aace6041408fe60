#pragma once
// One SCTP association over DTLS (RFC 8261) with the data channels of RFC 8831 and their
// establishment protocol (RFC 8832). Sans-IO: packets and the time go in; packets to send,
// the next instant to be woken at and events come out. No socket, no thread, and no clock
// read of our own (the library reads the wall clock internally; see below).
//
// Typical use by the owner's loop:
//   auto assoc = Association::create(config);           // before or during the SDP exchange
//   auto id = assoc.value()->create_channel({.label = "chat"});  // id usable at once
//   assoc.value()->connect(DtlsRole::client, now);       // once DTLS is established
//   assoc.value()->handle_packet(bytes, now);             // for every DTLS application record
//   while (auto p = assoc.value()->poll_transmit()) dtls.send(*p);
//   while (auto e = assoc.value()->poll_event()) ...;
//   wake at poll_timeout(), then handle_timeout(now)
//
// Threads: one association belongs to one thread at a time (its owner). Different
// associations may be driven from different threads: the SCTP library is process-wide and
// every call into it is serialised inside this layer. All associations of a process must use
// one monotonic time base (steady_clock, or one fake clock in tests), since the library's
// timers are shared. A fake clock drives the library's timers, but the library still dates
// sent chunks with the wall clock and retransmits only those older than the RTO by that
// clock: repairing loss needs wall-clock time to pass.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/sctp/channel.hpp"
#include "platform/webrtc/sctp/events.hpp"
#include "platform/webrtc/sctp/lower_transport.hpp"

namespace webrtc::sctp {

using Instant = std::chrono::steady_clock::time_point;

struct AssociationConfig {
  std::uint16_t local_port = 5000;  // SDP a=sctp-port (RFC 8841 §5)
  std::uint16_t remote_port = 5000;
  // What we advertise in a=max-message-size and accept (at least 1); a longer incoming
  // message is dropped and its channel closed with "message_too_large". Messages being
  // reassembled on all streams together are held to twice this.
  std::size_t max_message_size = 262144;
  // The peer's a=max-message-size; 65536 when its SDP has none, 0 for "any size" (RFC 8841 §6).
  std::size_t remote_max_message_size = 65536;
  std::uint32_t send_buffer_size = 1024 * 1024;
  std::uint32_t receive_buffer_size = 1024 * 1024;
  std::uint16_t streams = 1024;  // outgoing and incoming streams asked for in INIT
  // Largest SCTP packet, which must fit one DTLS record: 1100 leaves room for any DTLS 1.2
  // AEAD record in a 1150-byte datagram. set_mtu() adjusts it once DTLS knows its limit.
  std::uint16_t mtu = 1100;
  // Retransmission timeout bounds (RFC 9260 §6.3.1). Over DTLS the RTT is that of the ICE
  // path; the RFC's 3 s initial RTO would make the first loss very slow to repair.
  std::uint32_t rto_initial_ms = 1000;
  std::uint32_t rto_min_ms = 400;
  std::uint32_t rto_max_ms = 10000;
  // The library has no "next timer" query, so while the association lives it asks to be
  // woken at this interval and runs the library's due timers then.
  std::chrono::milliseconds timer_interval{10};
};

// Outcome of a write that did not fail: taken whole, or not taken at all for now because the
// send buffer lacks room (retry later; nothing of the message was queued).
enum class WriteOutcome { accepted, would_block };

enum class AssociationState { idle, connecting, connected, closed };

struct ChannelInfo {
  ChannelConfig config;  // stream_id filled once chosen
  bool open = false;
};

class Association {
 public:
  // Builds the SCTP socket. Fails with "sctp_init_failed" (detail: the library call) or
  // "sctp_invalid_config" for impossible settings (no streams, mtu below 512, a zero
  // maximum message size, RTO bounds out of order).
  [[nodiscard]] static base::Result<std::unique_ptr<Association>> create(AssociationConfig config);

  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // Adds a channel; allowed before and after connect(). The id is final at once. A channel
  // announced by DCEP is opened once the association is up and the peer has acknowledged it.
  // Fails with "invalid_channel_config" (both reliability limits; negotiated without stream id,
  // or a stream id beyond `streams`), "stream_id_in_use", "too_many_channels",
  // "sctp_not_connected" (the association has ended).
  [[nodiscard]] base::Result<ChannelId> create_channel(ChannelConfig config);

  // Starts the association once the DTLS role is known (both sides call it; the INIT
  // collision is resolved by SCTP, RFC 9260 §5.2.1). Stream ids of pending channels are
  // chosen now. Fails with "sctp_already_started", or "sctp_init_failed".
  [[nodiscard]] base::Status connect(DtlsRole role, Instant now);

  // One SCTP packet from the lower layer. Packets arriving before connect() are kept (up to
  // 32) and fed then. Malformed packets are dropped by SCTP itself.
  void handle_packet(base::ByteView packet, Instant now);

  // Runs the library's timers that are due at `now`.
  void handle_timeout(Instant now);

  // Sends one message whole or not at all. Fails with "unknown_channel", "channel_not_open",
  // "message_too_large" (above the peer's maximum or larger than the whole send buffer), or
  // "sctp_write_failed" (detail: errno text).
  [[nodiscard]] base::Result<WriteOutcome> write(ChannelId id, MessageKind kind,
                                                 base::ByteView data);

  // Closes a channel by resetting its outgoing stream (RFC 8831 §6.7); ChannelClosed follows
  // when the peer has reset its side too. A channel not yet announced closes at once.
  // Fails with "unknown_channel".
  [[nodiscard]] base::Status close_channel(ChannelId id);

  // Graceful SHUTDOWN once queued data is acknowledged; AssociationClosed follows. Before the
  // association is up it just ends it. Never fails; a second call does nothing.
  void shutdown();

  // The peer's a=max-message-size, when its SDP arrives after create().
  void set_remote_max_message_size(std::size_t size);

  // Largest SCTP packet from now on, e.g. the DTLS endpoint's record limit once its handshake
  // is done. Fails with "sctp_invalid_config" below 512 bytes.
  [[nodiscard]] base::Status set_mtu(std::size_t mtu);

  std::optional<base::Bytes> poll_transmit();
  // Hands every queued packet to `lower`; returns how many were handed over.
  std::size_t flush_to(LowerTransport& lower);
  std::optional<Event> poll_event();
  // The instant to call handle_timeout() at; none before connect() and after the end.
  std::optional<Instant> poll_timeout() const;

  AssociationState state() const;
  // Settings and state of a live channel; none for an unknown or closed id.
  std::optional<ChannelInfo> channel(ChannelId id) const;

  struct Impl;

 private:
  explicit Association(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace webrtc::sctp

#pragma once
// The narrow edge between the session actor and its WebRTC stack: gathered candidates going in
// before the SDP exchange, received datagrams going in, and the business channel as the write
// queue sees it. Actor task only.

#include <chrono>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/ice/candidate.hpp"
#include "platform/webrtc/peer/peer_connection.hpp"
#include "src/private_link/webrtc_io/pending_write.hpp"

namespace quillmere::private_link::webrtc_io {

// Adds one gathered candidate as a local candidate (the stack may drop a redundant one), then
// drains the stack: events are discarded, and a datagram to send or a stack failure means the
// stack is not in the quiet state gathering expects. Fails with
// "candidate_initialization_failed".
[[nodiscard]] base::Status add_initial_candidate(webrtc::peer::PeerConnection& rtc,
                                                 webrtc::ice::Candidate candidate);

// Hands one received datagram to the stack. Datagrams that are neither STUN, DTLS, RTP nor
// RTCP by their first byte (RFC 7983 §7), and datagrams that belong to none of the stack's
// candidate pairs, are dropped. Returns whether the stack took it.
bool receive_datagram(webrtc::peer::PeerConnection& rtc, const webrtc::ice::SocketAddress& source,
                      const webrtc::ice::SocketAddress& destination, base::ByteView bytes,
                      Instant now);

// RFC 7983 §7: the first byte of a DTLS record lies in 20..63.
bool is_dtls_packet(base::ByteView bytes);

// The peer connection's channels as the write step uses them.
class PeerChannelWriter final : public ChannelWriter {
 public:
  explicit PeerChannelWriter(webrtc::peer::PeerConnection& rtc) : rtc_(rtc) {}
  bool has_channel(ChannelId id) const override { return rtc_.channel(id).has_value(); }
  [[nodiscard]] base::Result<webrtc::sctp::WriteOutcome> write_text(ChannelId id,
                                                                    base::ByteView data) override {
    return rtc_.write(id, webrtc::sctp::MessageKind::text, data);
  }

 private:
  webrtc::peer::PeerConnection& rtc_;
};

}  // namespace quillmere::private_link::webrtc_io

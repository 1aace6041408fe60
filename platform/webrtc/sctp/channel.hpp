#pragma once
// Data-channel identity and settings (RFC 8831 §6.4, RFC 8832 §5.1).

#include <cstdint>
#include <optional>
#include <string>

namespace webrtc::sctp {

// Handle of one data channel inside one association. Issued when the channel is created
// (locally or by the peer's DATA_CHANNEL_OPEN) and never reused; it is not the SCTP stream
// id, which for a locally created channel is only chosen once the DTLS role is known.
using ChannelId = std::uint32_t;

// Which side of the DTLS handshake this endpoint is; it fixes the parity of the stream ids we
// pick (RFC 8832 §6: the DTLS client uses even ids, the server odd ones).
enum class DtlsRole { client, server };

// What a new channel asks for. The default is ordered and reliable.
struct ChannelConfig {
  std::string label;
  std::string protocol;
  bool ordered = true;
  // Partial reliability (RFC 3758): at most one of the two may be set.
  std::optional<std::uint16_t> max_retransmits;  // 0: sent once, never retransmitted
  std::optional<std::uint32_t> max_lifetime_ms;
  std::uint16_t priority = 256;  // RFC 8832 §5.1; carried, not used for scheduling
  // Pre-negotiated (out of band): no DCEP exchange; `stream_id` is then required.
  bool negotiated = false;
  std::optional<std::uint16_t> stream_id;
};

// Kind of a message as it travels (RFC 8831 §6.6 PPIDs): text is UTF-8, binary is opaque.
enum class MessageKind { text, binary };

}  // namespace webrtc::sctp

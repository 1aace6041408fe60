#pragma once
// The layer an association rides on: the DTLS endpoint, or a plain datagram path in tests.

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace webrtc::sctp {

// Takes one SCTP packet and sends it as one datagram (RFC 8261 §5: one SCTP packet per DTLS
// record). A packet that cannot be sent is simply lost: SCTP retransmits.
class LowerTransport {
 public:
  virtual ~LowerTransport() = default;
  [[nodiscard]] virtual base::Status send_packet(base::ByteView packet) = 0;
};

}  // namespace webrtc::sctp

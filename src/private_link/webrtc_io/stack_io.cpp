#include "src/private_link/webrtc_io/stack_io.hpp"

#include <variant>

#include "src/private_link/errors.hpp"

namespace quillmere::private_link::webrtc_io {
namespace {

// RFC 7983 §7 ranges: STUN 0..3, DTLS 20..63, RTP/RTCP 128..191.
bool is_known_kind(base::ByteView bytes) {
  if (bytes.empty()) {
    return false;
  }
  std::uint8_t first = bytes[0];
  return first <= 3 || (first >= 20 && first <= 63) || (first >= 128 && first <= 191);
}

}  // namespace

base::Status add_initial_candidate(webrtc::peer::PeerConnection& rtc,
                                   webrtc::ice::Candidate candidate) {
  if (auto added = rtc.add_local_candidate(std::move(candidate)); !added) {
    return base::fail(errors::kCandidateInitializationFailed, added.error().code);
  }
  if (rtc.poll_transmit()) {
    return base::fail(errors::kCandidateInitializationFailed,
                      "the stack wants to send before the exchange");
  }
  while (auto event = rtc.poll_event()) {
    if (std::holds_alternative<webrtc::peer::Failed>(*event)) {
      return base::fail(errors::kCandidateInitializationFailed,
                        std::get<webrtc::peer::Failed>(*event).code);
    }
  }
  return {};
}

bool receive_datagram(webrtc::peer::PeerConnection& rtc, const webrtc::ice::SocketAddress& source,
                      const webrtc::ice::SocketAddress& destination, base::ByteView bytes,
                      Instant now) {
  if (!is_known_kind(bytes)) {
    return false;
  }
  return rtc.handle_datagram(now, source, destination, bytes);
}

bool is_dtls_packet(base::ByteView bytes) {
  return !bytes.empty() && bytes[0] >= 20 && bytes[0] <= 63;
}

}  // namespace quillmere::private_link::webrtc_io

#pragma once
// Receive side of one video stream: reorders packets, finds holes to NACK (RFC 4585 §6.2.1),
// gives up on holes that stay open, and hands out complete H.264 access units in order.
// Sans-IO and single-threaded; time is passed in.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/webrtc/rtp/instant.hpp"
#include "platform/webrtc/rtp/packet.hpp"

namespace webrtc::rtp {

struct ReceiveBufferConfig {
  std::size_t capacity = 2048;  // packets held (and the widest hole tracked)
  Duration nack_interval = std::chrono::milliseconds(100);  // between NACKs of one packet
  int max_nacks = 10;  // 0: never NACK, only wait give_up_after
  Duration give_up_after = std::chrono::milliseconds(1000);  // a hole this old is a loss
};

struct AssembledFrame {
  std::uint32_t timestamp = 0;
  std::vector<base::Bytes> nal_units;
  bool keyframe = false;    // holds an IDR slice
  bool continuous = false;  // no frame was lost between the previous delivered frame and this
};

class ReceiveBuffer {
 public:
  explicit ReceiveBuffer(ReceiveBufferConfig config = {}) : config_(config) {}

  // Files a media packet (RTX already unwrapped). False for a duplicate or a packet older than
  // what was already delivered or given up.
  bool insert(RtpPacket packet, Instant now);
  // Sequence numbers to NACK now (at most 240, oldest first); each is NACKed again after
  // nack_interval, up to max_nacks.
  std::vector<std::uint16_t> take_nacks(Instant now);
  // Gives up holes past their deadline. True when a frame was lost (ask for a keyframe).
  bool expire(Instant now);
  // The next complete access unit, in order. A frame that does not depacketize is dropped and
  // counts as a loss (see take_loss()).
  std::optional<AssembledFrame> pop_frame();
  // True once after pop_frame dropped an undecodable frame or insert overflowed the buffer.
  bool take_loss();
  // When take_nacks or expire next has work, if ever.
  std::optional<Instant> next_deadline() const;

 private:
  struct Missing {
    Instant first_seen;
    Instant last_nack{};
    int nacks = 0;
  };

  ReceiveBufferConfig config_;
  std::map<std::int64_t, RtpPacket> packets_;
  std::map<std::int64_t, Missing> missing_;
  std::set<std::int64_t> given_up_;  // holes expire() gave up; pop_frame skips past them
  std::optional<std::int64_t> highest_;
  std::optional<std::int64_t> first_;
  std::int64_t next_ = 0;    // first sequence of the next frame to deliver
  bool synced_ = false;      // next_ is known to start a frame
  bool delivering_ = false;  // a frame was handed out or given up: no earlier packet is due
  bool discontinuity_ = false;
  bool loss_ = false;

  std::int64_t unwrap(std::uint16_t seq) const;
  void lose_through(std::int64_t seq);
  void skip_hole(std::int64_t seq);
  bool find_frame_start();
  bool is_start(std::map<std::int64_t, RtpPacket>::const_iterator it) const;
};

}  // namespace webrtc::rtp

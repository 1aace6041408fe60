#pragma once
// A simple delay-based send-side bandwidth estimate from transport-wide CC feedback
// (draft-holmer-rmcat-transport-wide-cc-extensions-01). Sans-IO; one thread.
//
// The algorithm, per feedback report:
//  1. For each packet the peer received, the relative one-way delay is d = arrival (peer
//     clock) - send time (our clock). The clocks' offset is unknown but constant, so the
//     queueing delay is d minus the smallest d seen in the last 30 s (the base delay).
//  2. The report's queueing delay is the mean over its packets, smoothed with an EWMA
//     (weight 0.3 for the new value).
//  3. The acknowledged rate is the bytes received over the last second of arrivals.
//  4. Overuse (smoothed queueing delay above 50 ms) or loss above 10% in the report: cut the
//     estimate to 0.85 x the acknowledged rate (or 0.85 x itself when nothing was
//     acknowledged; for loss, x (1 - loss / 2)), at most once per 200 ms.
//  5. Underuse (below 15 ms) and little loss: grow 8% per second of elapsed time, but not past
//     1.5 x the acknowledged rate + 100 kbit/s so that an idle sender does not claim room it
//     never tried.
//  6. In between: hold. The result always stays within [min_bps, max_bps].
// This is a far simpler relative of the Google congestion control drafts: no Kalman or trendline
// filter, no adaptive threshold. It reacts to a steady queue build-up within a few reports.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "platform/webrtc/rtp/instant.hpp"

namespace webrtc::rtp {

struct BandwidthLimits {
  double min_bps = 500'000;  // the remote-desktop glue clamps to 500..20,000 kbit/s
  double max_bps = 20'000'000;
  double start_bps = 4'000'000;  // its default before any estimate
};

struct PacketFeedback {
  Instant send_time;
  std::size_t size = 0;                    // bytes on the wire
  std::optional<std::int64_t> arrival_us;  // peer clock; nullopt: reported lost
};

class BandwidthEstimator {
 public:
  explicit BandwidthEstimator(BandwidthLimits limits = {});

  // One report's packets in transport sequence order. Returns the new estimate when it moved.
  std::optional<double> on_feedback(const std::vector<PacketFeedback>& packets, Instant now);
  double estimate_bps() const { return estimate_; }
  double queue_delay_ms() const { return queue_ms_; }

 private:
  BandwidthLimits limits_;
  double estimate_;
  double queue_ms_ = 0;
  bool have_queue_ = false;
  std::optional<Instant> last_update_;
  std::optional<Instant> last_decrease_;
  std::deque<std::pair<Instant, std::int64_t>> base_delays_;   // per report minimum, 30 s
  std::deque<std::pair<std::int64_t, std::size_t>> arrivals_;  // (arrival_us, size), 1 s

  std::optional<double> acked_bps() const;
};

}  // namespace webrtc::rtp

#include "platform/webrtc/rtp/bandwidth_estimator.hpp"

#include <algorithm>
#include <chrono>

namespace webrtc::rtp {

namespace {

constexpr auto kBaseWindow = std::chrono::seconds(30);
constexpr std::int64_t kRateWindowUs = 1'000'000;
constexpr auto kDecreaseInterval = std::chrono::milliseconds(200);
constexpr double kOveruseMs = 50;
constexpr double kUnderuseMs = 15;
constexpr double kLossCut = 0.10;

std::int64_t to_us(Instant t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

BandwidthEstimator::BandwidthEstimator(BandwidthLimits limits)
    : limits_(limits), estimate_(std::clamp(limits.start_bps, limits.min_bps, limits.max_bps)) {}

std::optional<double> BandwidthEstimator::acked_bps() const {
  if (arrivals_.size() < 2) {
    return std::nullopt;
  }
  const std::int64_t span = arrivals_.back().first - arrivals_.front().first;
  if (span <= 0) {
    return std::nullopt;
  }
  std::size_t bytes = 0;
  for (auto it = std::next(arrivals_.begin()); it != arrivals_.end(); ++it) {
    bytes += it->second;
  }
  return static_cast<double>(bytes) * 8e6 / static_cast<double>(span);
}

std::optional<double> BandwidthEstimator::on_feedback(const std::vector<PacketFeedback>& packets,
                                                      Instant now) {
  std::size_t lost = 0, received = 0;
  std::int64_t report_min = INT64_MAX;
  for (const PacketFeedback& p : packets) {
    if (!p.arrival_us) {
      ++lost;
      continue;
    }
    ++received;
    report_min = std::min(report_min, *p.arrival_us - to_us(p.send_time));
    arrivals_.emplace_back(*p.arrival_us, p.size);
  }
  if (packets.empty()) {
    return std::nullopt;
  }
  if (received > 0) {
    std::sort(arrivals_.begin(), arrivals_.end());
    while (arrivals_.back().first - arrivals_.front().first > kRateWindowUs) {
      arrivals_.pop_front();
    }
    base_delays_.emplace_back(now, report_min);
    while (base_delays_.front().first + kBaseWindow < now) {
      base_delays_.pop_front();
    }
    std::int64_t base = INT64_MAX;
    for (const auto& [t, d] : base_delays_) {
      base = std::min(base, d);
    }
    double sum = 0;
    for (const PacketFeedback& p : packets) {
      if (p.arrival_us) {
        sum += static_cast<double>(*p.arrival_us - to_us(p.send_time) - base);
      }
    }
    const double mean_ms = sum / static_cast<double>(received) / 1000.0;
    queue_ms_ = have_queue_ ? 0.7 * queue_ms_ + 0.3 * mean_ms : mean_ms;
    have_queue_ = true;
  }
  const double loss = static_cast<double>(lost) / static_cast<double>(packets.size());
  const double before = estimate_;
  const double elapsed =
      last_update_ ? std::min(1.0, std::chrono::duration<double>(now - *last_update_).count()) : 0;
  last_update_ = now;
  const bool may_decrease = !last_decrease_ || now >= *last_decrease_ + kDecreaseInterval;
  const auto acked = acked_bps();
  if ((queue_ms_ > kOveruseMs || loss > kLossCut) && may_decrease) {
    double target = queue_ms_ > kOveruseMs ? (acked ? 0.85 * *acked : 0.85 * estimate_)
                                           : estimate_ * (1 - loss / 2);
    estimate_ = std::min(estimate_, target);
    last_decrease_ = now;
  } else if (queue_ms_ < kUnderuseMs && loss <= kLossCut) {
    double grown = estimate_ * (1 + 0.08 * elapsed);
    if (acked) {
      grown = std::min(grown, std::max(estimate_, 1.5 * *acked + 100'000));
    }
    estimate_ = grown;
  }
  estimate_ = std::clamp(estimate_, limits_.min_bps, limits_.max_bps);
  if (estimate_ == before) {
    return std::nullopt;
  }
  return estimate_;
}

}  // namespace webrtc::rtp

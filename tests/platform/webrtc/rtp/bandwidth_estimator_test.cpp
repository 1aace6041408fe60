#include "platform/webrtc/rtp/bandwidth_estimator.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace webrtc::rtp {
namespace {

using namespace std::chrono_literals;

// Packets of 1200 bytes every 5 ms (1.92 Mbit/s), one report per 100 ms; the one-way delay at
// each send instant comes from `delay_ms`, and `lost` picks packets the peer never saw.
struct Script {
  BandwidthEstimator estimator;
  Instant now = Instant{} + 100s;
  int per_report = 20;
  std::vector<double> estimates;

  void run(Duration length, const std::function<double(double)>& delay_ms,
           const std::function<bool(int)>& lost = nullptr) {
    const Instant end = now + length;
    int n = 0;
    while (now < end) {
      std::vector<PacketFeedback> report;
      for (int i = 0; i < per_report; ++i, ++n) {
        const Instant sent = now + i * 5ms;
        const double t = std::chrono::duration<double>(sent.time_since_epoch()).count();
        PacketFeedback p{sent, 1200, std::nullopt};
        if (!lost || !lost(n)) {
          // The peer's clock is 7 s ahead of ours: only differences may matter.
          p.arrival_us = static_cast<std::int64_t>((t + 7 + delay_ms(t) / 1000) * 1e6);
        }
        report.push_back(p);
      }
      now += 100ms;
      estimator.on_feedback(report, now);
      estimates.push_back(estimator.estimate_bps());
    }
  }
};

TEST(BandwidthEstimator, ReactsToADelayRampAndRecovers) {
  Script s;
  s.run(3s, [](double) { return 20.0; });
  EXPECT_DOUBLE_EQ(s.estimator.estimate_bps(), 4'000'000);  // no evidence either way: hold
  // The queue grows 10 ms every 100 ms: overuse within a second, cut near 0.85 x 1.92 Mbit/s.
  const double ramp_start = std::chrono::duration<double>(s.now.time_since_epoch()).count();
  s.run(2s, [&](double t) { return 20.0 + (t - ramp_start) * 100; });
  EXPECT_LT(s.estimator.estimate_bps(), 1'700'000);
  EXPECT_GT(s.estimator.estimate_bps(), 1'400'000);
  // The queue drains: the estimate grows again, at most to 1.5 x what got through + 100 kbit/s.
  const double before = s.estimator.estimate_bps();
  s.run(10s, [](double) { return 20.0; });
  EXPECT_GT(s.estimator.estimate_bps(), before);
  EXPECT_LE(s.estimator.estimate_bps(), 1.5 * 1'920'000 + 100'000 + 1);
}

TEST(BandwidthEstimator, HeavyLossCutsAndLimitsHold) {
  Script s;
  s.run(
      1s, [](double) { return 20.0; }, [](int n) { return n % 2 == 0; });
  EXPECT_LT(s.estimator.estimate_bps(), 4'000'000 * 0.8);
  // Sustained overuse of a thin flow never takes it under the floor.
  Script floor;
  floor.per_report = 2;
  const double start = std::chrono::duration<double>(floor.now.time_since_epoch()).count();
  floor.run(20s, [&](double t) { return 20.0 + (t - start) * 200; });
  EXPECT_DOUBLE_EQ(floor.estimator.estimate_bps(), 500'000);
  EXPECT_DOUBLE_EQ(BandwidthEstimator({500'000, 20'000'000, 50'000'000}).estimate_bps(),
                   20'000'000);
}

}  // namespace
}  // namespace webrtc::rtp

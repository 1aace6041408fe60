// Two remote-desktop sessions on loopback, bound to a host and a viewer handler with
// attach_session: the viewer offers to receive video, the host's H.264 access units arrive
// whole and gated on keyframes, keyframe requests travel back, statistics carry the estimate.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

#include "src/private_link/webrtc_actor/remote_actor.hpp"
#include "src/remote_desktop/remote_session.hpp"
#include "tests/src/private_link/webrtc_actor/session_fixture.hpp"

namespace quillmere::private_link::testing {
namespace {

using namespace std::chrono_literals;
using namespace remote_desktop;

struct VideoHandler : RemoteSessionHandler {
  void on_video(EncodedFrame frame) override {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(frame));
    changed.notify_all();
  }
  void on_keyframe_request() override {
    std::lock_guard lock(mutex);
    ++keyframe_requests;
    changed.notify_all();
  }
  void on_input(InputEvent) override {}
  void on_control(RemoteControl) override {}
  void on_displays(std::vector<DisplayInfo>) override {}
  void on_stats(std::uint32_t, std::uint32_t kbps, bool) override {
    std::lock_guard lock(mutex);
    bandwidths.push_back(kbps);
    changed.notify_all();
  }
  void on_closed(std::string) override {}

  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, done);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<EncodedFrame> frames;       // guarded by mutex
  int keyframe_requests = 0;              // guarded by mutex
  std::vector<std::uint32_t> bandwidths;  // guarded by mutex
};

// x264 Baseline 160x120, ten access units, an IDR every fifth; each begins with a delimiter.
std::vector<base::Bytes> fixture_units() {
  std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/peer_video/baseline_160x120_10frames.h264",
                   std::ios::binary);
  const base::Bytes s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<base::Bytes> units;
  for (std::size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1f) == 9) {
      units.emplace_back();
    }
    if (!units.empty()) {
      units.back().push_back(s[i]);
    }
  }
  for (std::size_t i = s.size() - std::min<std::size_t>(4, s.size()); i < s.size(); ++i) {
    units.back().push_back(s[i]);
  }
  return units;
}

struct RemoteVideo : Sessions {
  void SetUp() override {
    for (const char* id : {"host", "viewer"}) {
      create({{"sessionId", id}, {"project", "@remote-desktop"}});
    }
    connect("viewer", "host");  // the side that sends video answers
    for (const char* id : {"host", "viewer"}) {
      ok("setSessionAuthenticated", {v(id), v(true)});
    }
    auto h = attach_session("host", RemoteRole::Host, host);
    auto w = attach_session("viewer", RemoteRole::Viewer, viewer);
    ASSERT_TRUE(h && w);
    host_session = *h;
    viewer_session = *w;
    state = SESSIONS.get("host")->remote();
  }

  // Sends one frame, waiting out backpressure and the track coming up.
  void send(const base::Bytes& data, std::uint64_t timestamp_us) {
    base::Status sent;
    ASSERT_TRUE(eventually([&] {
      sent = host_session->send_video(EncodedFrame{data, timestamp_us, 0, 0, false});
      return sent.has_value();
    })) << sent.error().code;
  }

  std::shared_ptr<VideoHandler> host = std::make_shared<VideoHandler>();
  std::shared_ptr<VideoHandler> viewer = std::make_shared<VideoHandler>();
  std::shared_ptr<RemoteSession> host_session;
  std::shared_ptr<RemoteSession> viewer_session;
  std::shared_ptr<RemoteState> state;
};

TEST_F(RemoteVideo, AccessUnitsArriveWholeFromTheFirstKeyframeAndKeyframeRequestsComeBack) {
  const auto units = fixture_units();
  ASSERT_EQ(units.size(), 10u);
  ASSERT_TRUE(eventually([&] { return state->video_ready.load(); }));
  EXPECT_EQ(viewer_session->send_video(EncodedFrame{units[0], 0, 0, 0, true}).error().code,
            "invalid_remote_role");

  // A delta frame first: the viewer drops it and asks for a keyframe.
  send(units[1], 0);
  ASSERT_TRUE(host->wait([&] { return host->keyframe_requests >= 1; }));
  for (std::size_t i = 0; i < units.size(); ++i) {
    send(units[i], (i + 1) * 100'000);
  }
  ASSERT_TRUE(viewer->wait([&] { return viewer->frames.size() >= units.size(); }));
  {
    std::lock_guard lock(viewer->mutex);
    ASSERT_EQ(viewer->frames.size(), units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      const EncodedFrame& f = viewer->frames[i];
      EXPECT_EQ(f.timestamp_us, (i + 1) * 100'000) << i;
      EXPECT_EQ(f.keyframe, i % 5 == 0) << i;
      EXPECT_EQ(f.width, 160u) << i;
      EXPECT_EQ(f.height, 120u) << i;
      EXPECT_GT(f.data.size(), 20u) << i;
    }
  }

  // An explicit request from the viewer reaches the host too (after the 500 ms throttle).
  const int before = [&] {
    std::lock_guard lock(host->mutex);
    return host->keyframe_requests;
  }();
  ASSERT_TRUE(viewer_session->request_keyframe());
  ASSERT_TRUE(host->wait([&] { return host->keyframe_requests > before; }));

  // The host's statistics carry its egress estimate within the clamp.
  ASSERT_TRUE(host->wait([&] { return !host->bandwidths.empty(); }));
  std::lock_guard lock(host->mutex);
  EXPECT_GE(host->bandwidths.back(), 500u);
  EXPECT_LE(host->bandwidths.back(), 20'000u);
}

TEST(RemoteVideoTiming, RtpTimeRoundsBothWaysAndPayloadTypesFollowTheProfile) {
  using webrtc_actor::h264_pt;
  EXPECT_EQ(webrtc_actor::rtp_time_of(0), 0u);
  EXPECT_EQ(webrtc_actor::rtp_time_of(1'000'000), 90'000u);
  EXPECT_EQ(webrtc_actor::rtp_time_of(5), 0u);  // 0.45 ticks
  EXPECT_EQ(webrtc_actor::rtp_time_of(6), 1u);  // 0.54 ticks
  // Far beyond 2^64 / 90 microseconds: no overflow, the RTP time just wraps.
  EXPECT_EQ(
      webrtc_actor::rtp_time_of(UINT64_MAX),
      static_cast<std::uint32_t>(UINT64_MAX / 1000 * 90 + (UINT64_MAX % 1000 * 90 + 500) / 1000));
  EXPECT_EQ(webrtc_actor::timestamp_us_of(90'000), 1'000'000u);
  EXPECT_EQ(webrtc_actor::timestamp_us_of(1), 11u);

  const std::vector<webrtc::peer::VideoCodec> both = {{108, "42e01f", 109}, {123, "4d001f", 119}};
  EXPECT_EQ(h264_pt(both, 77), 123);
  EXPECT_EQ(h264_pt(both, 66), 108);
  EXPECT_EQ(h264_pt(both, 100), 108);
  EXPECT_EQ(h264_pt(both, std::nullopt), 108);
  EXPECT_EQ(h264_pt({}, 66), std::nullopt);

  EXPECT_EQ(webrtc_actor::bandwidth_kbps_of(2'500'000.4), 2500u);
  EXPECT_EQ(webrtc_actor::bandwidth_kbps_of(1'999.0), 500u);
  EXPECT_EQ(webrtc_actor::bandwidth_kbps_of(1e12), 20'000u);
}

}  // namespace
}  // namespace quillmere::private_link::testing

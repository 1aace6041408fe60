#include "src/remote_desktop/host/capture.hpp"

#include <gtest/gtest.h>

#include "platform/mac/screen_capture/framework.hpp"
#include "platform/mac/screen_capture/synthetic_screen.hpp"
#include "tests/platform/mac/screen_capture/xvfb.hpp"
#include "tests/src/remote_desktop/host/frame_collector.hpp"
#include "tests/src/remote_desktop/host/reference_decoder.hpp"
#include "tests/src/remote_desktop/host/synthetic_picture.hpp"

// Last: Xlib's macros (None, Bool) clash with the test framework's names.
#include <X11/Xlib.h>

namespace quillmere::remote_desktop::host {
namespace {

namespace sc = mac::screen_capture;
using testing::FrameCollector;

constexpr std::uint32_t kDisplay = 7;

TEST(CaptureStreamSize, FollowsTheDisplayUpTo1920) {
  struct Case {
    const char* name;
    std::uint32_t pw, ph;
    double bw, bh;
    OutputSize expected;
  };
  const Case cases[] = {
      {"2560x1600", 2560, 1600, 1280, 800, {1920, 1200}},
      {"3840x2160", 3840, 2160, 1920, 1080, {1920, 1080}},
      {"1366x768 keeps its size", 1366, 768, 1366, 768, {1366, 768}},
      {"portrait bounds turn the mode", 1920, 1080, 1080, 1920, {1080, 1920}},
      {"1x1 becomes 2x2", 1, 1, 1, 1, {2, 2}},
      {"odd sides made even", 1001, 701, 1001, 701, {1000, 700}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stream_size(c.pw, c.ph, c.bw, c.bh), c.expected);
  }
}

class HostCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_ = std::make_shared<sc::SyntheticScreen>();
    screen_->add_display(
        sc::DisplayDescription{kDisplay, "synthetic", {0, 0, 320, 240}, 320, 240, true});
    sc::set_screen_source(screen_);
  }

  base::Result<std::unique_ptr<Capture>> start(
      Capture::Clock::time_point origin = Capture::Clock::now(),
      std::function<bool()> still_current = [] { return true; }) {
    return Capture::start(kDisplay, origin, collector_.sink(), std::move(still_current));
  }

  void emit(sc::FrameStatus status, std::optional<std::vector<mac::vt::Rect>> dirty,
            std::uint32_t step = 0) {
    screen_->emit(kDisplay, sc::SyntheticFrame{status, testing::synthetic_picture(320, 240, step),
                                               std::move(dirty)});
  }

  std::shared_ptr<sc::SyntheticScreen> screen_;
  FrameCollector collector_;
};

const std::vector<mac::vt::Rect> kSomeChange = {{0, 0, 16, 16}};

TEST_F(HostCapture, ConfiguresTheStreamAndEncodesCompleteChangedFrames) {
  auto capture = start();
  ASSERT_TRUE(capture) << capture.error().code;
  auto settings = screen_->last_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->width, 320U);
  EXPECT_EQ(settings->height, 240U);
  EXPECT_TRUE(settings->shows_cursor);
  EXPECT_EQ(settings->minimum_frame_interval.value, 1);
  EXPECT_EQ(settings->minimum_frame_interval.timescale, 30);

  // The first frame counts even with an empty dirty list; later ones need a change.
  emit(sc::FrameStatus::kComplete, std::vector<mac::vt::Rect>{}, 0);
  ASSERT_TRUE(collector_.wait_for(1));
  // Each unusable frame is followed by a usable one, so at most two wait in the stream's
  // queue and none is dropped there: an extra encoded frame would show in the count.
  std::vector<sc::SyntheticFrame> unusable;
  for (auto status : {sc::FrameStatus::kIdle, sc::FrameStatus::kBlank, sc::FrameStatus::kSuspended,
                      sc::FrameStatus::kStarted, sc::FrameStatus::kStopped}) {
    unusable.push_back({status, testing::synthetic_picture(320, 240, 1), kSomeChange});
  }
  unusable.push_back(sc::SyntheticFrame{sc::FrameStatus::kComplete,
                                        testing::synthetic_picture(320, 240, 2),
                                        std::vector<mac::vt::Rect>{}});
  unusable.push_back(sc::SyntheticFrame{.image = testing::synthetic_picture(320, 240, 3),
                                        .without_attachments = true});
  unusable.push_back(sc::SyntheticFrame{.dirty_rects = kSomeChange});  // no picture
  std::size_t expected = 1;
  for (auto& frame : unusable) {
    screen_->emit(kDisplay, std::move(frame));
    // Without a dirty key every complete frame is encoded.
    emit(sc::FrameStatus::kComplete, expected % 2 ? std::nullopt : std::optional(kSomeChange),
         static_cast<std::uint32_t>(expected + 4));
    ASSERT_TRUE(collector_.wait_for(++expected));
  }
  capture->reset();

  auto frames = collector_.frames();
  ASSERT_EQ(frames.size(), expected) << "only the usable frames are encoded";
  EXPECT_TRUE(frames[0].keyframe);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_FALSE(frames[i].keyframe);
    EXPECT_LT(frames[i - 1].timestamp_us, frames[i].timestamp_us);
  }
  testing::ReferenceDecoder decoder;
  for (const auto& f : frames) {
    std::vector<testing::DecodedPicture> pictures;
    ASSERT_TRUE(decoder.decode(f.data, pictures));
    ASSERT_EQ(pictures.size(), 1U);
    EXPECT_EQ(pictures[0].width, 320);
  }
}

TEST_F(HostCapture, TimestampsStayStrictlyIncreasing) {
  // An origin in the future makes every elapsed time round to zero.
  auto capture = start(Capture::Clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(capture);
  for (std::uint32_t i = 0; i < 3; ++i) {
    emit(sc::FrameStatus::kComplete, kSomeChange, i);
    ASSERT_TRUE(collector_.wait_for(i + 1));
  }
  ASSERT_TRUE((*capture)->request_keyframe());
  ASSERT_TRUE(collector_.wait_for(4));
  auto frames = collector_.frames();
  ASSERT_EQ(frames.size(), 4U);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].timestamp_us, i + 1);
  }
  EXPECT_TRUE(frames[3].keyframe);
}

TEST_F(HostCapture, KeyframeRequestBeforeTheFirstFrameWaitsForIt) {
  auto capture = start();
  ASSERT_TRUE(capture);
  ASSERT_TRUE((*capture)->request_keyframe());
  ASSERT_TRUE((*capture)->rate(1'000'000));
  EXPECT_FALSE(collector_.wait_for(1, std::chrono::milliseconds(200)));
  emit(sc::FrameStatus::kComplete, kSomeChange, 0);
  emit(sc::FrameStatus::kComplete, kSomeChange, 1);
  ASSERT_TRUE(collector_.wait_for(2));
  ASSERT_TRUE((*capture)->request_keyframe());
  ASSERT_TRUE(collector_.wait_for(3));
  auto frames = collector_.frames();
  ASSERT_EQ(frames.size(), 3U);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_FALSE(frames[1].keyframe);
  EXPECT_TRUE(frames[2].keyframe);  // the last picture again
}

TEST_F(HostCapture, StartRefusalsComeInOrder) {
  sc::testing::set_screen_capture_access(false);
  auto denied =
      Capture::start(12345, Capture::Clock::now(), collector_.sink(), [] { return true; });
  sc::testing::set_screen_capture_access(true);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, "screen_recording_denied");

  auto unknown =
      Capture::start(12345, Capture::Clock::now(), collector_.sink(), [] { return true; });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "display_not_found");

  screen_->fail_next_start(sc::kStreamErrorFailedToStart);
  auto failed = start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "capture_failed");
  EXPECT_EQ(screen_->running_streams(), 0U);
}

TEST_F(HostCapture, ASupersededSessionGetsNoStream) {
  // False at the first check, and at the second.
  for (int turn_false_at : {1, 2}) {
    SCOPED_TRACE(turn_false_at);
    int checks = 0;
    auto cancelled = start(Capture::Clock::now(), [&] { return ++checks < turn_false_at; });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, "capture_cancelled");
    EXPECT_EQ(screen_->running_streams(), 0U);
  }
}

TEST_F(HostCapture, AStreamThatStartsTooLateIsTimedOutAndThenDropped) {
  screen_->hold_starts(true);
  auto late = start();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "capture_timeout");
  screen_->hold_starts(false);
  // The start that answers after the wait gets its stream stopped at once.
  EXPECT_TRUE(screen_->wait_for_running_streams(0, std::chrono::seconds(20)));
  EXPECT_TRUE(collector_.items().empty());
}

TEST_F(HostCapture, ALostDisplayReportsCaptureStoppedOnce) {
  auto capture = start();
  ASSERT_TRUE(capture);
  screen_->remove_display(kDisplay);
  ASSERT_TRUE(collector_.wait_for(1));
  EXPECT_EQ(collector_.errors(), std::vector<std::string>{"capture_stopped"});
  capture->reset();
  EXPECT_EQ(screen_->running_streams(), 0U);
}

TEST(HostCaptureX11, StreamsWhatIsOnTheScreenAsDecodablePictures) {
  auto xvfb = testing_support::Xvfb::start(640, 360);
  ASSERT_TRUE(xvfb);
  Display* dpy = XOpenDisplay(xvfb->name().c_str());
  ASSERT_NE(dpy, nullptr);
  const Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetForeground(dpy, gc, 0xFFFFFF);
  XFillRectangle(dpy, root, gc, 0, 0, 320, 360);
  XSetForeground(dpy, gc, 0x000000);
  XFillRectangle(dpy, root, gc, 320, 0, 320, 360);
  XSync(dpy, False);

  auto source = sc::make_x11_source(xvfb->name());
  sc::set_screen_source(source);
  std::uint32_t display = 0;
  for (const auto& d : source->displays()) {
    display = d.primary ? d.id : display;
  }
  FrameCollector collector;
  auto capture =
      Capture::start(display, Capture::Clock::now(), collector.sink(), [] { return true; });
  ASSERT_TRUE(capture) << capture.error().code;
  ASSERT_TRUE(collector.wait_for(1));
  // A drawing makes the next frame.
  XSetForeground(dpy, gc, 0x808080);
  XFillRectangle(dpy, root, gc, 0, 0, 64, 64);
  XSync(dpy, False);
  ASSERT_TRUE(collector.wait_for(2));
  capture->reset();
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);

  auto frames = collector.frames();
  ASSERT_GE(frames.size(), 2U);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_EQ(frames[0].width, 640U);
  EXPECT_EQ(frames[0].height, 360U);
  testing::ReferenceDecoder decoder;
  std::vector<testing::DecodedPicture> pictures;
  for (const auto& f : frames) {
    ASSERT_TRUE(decoder.decode(f.data, pictures));
  }
  ASSERT_EQ(pictures.size(), frames.size());
  auto luma = [&](const testing::DecodedPicture& p, int x, int y) {
    return static_cast<int>(p.luma[static_cast<std::size_t>(y) * p.width + x]);
  };
  // Video-range luma: white near 235, black near 16, mid grey near 126.
  EXPECT_NEAR(luma(pictures[0], 160, 200), 235, 12);
  EXPECT_NEAR(luma(pictures[0], 480, 200), 16, 12);
  EXPECT_NEAR(luma(pictures.back(), 30, 30), 126, 16);
}

}  // namespace
}  // namespace quillmere::remote_desktop::host

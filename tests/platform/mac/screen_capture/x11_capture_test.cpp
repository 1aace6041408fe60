#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <mutex>

#include "platform/mac/screen_capture/framework.hpp"
#include "platform/mac/screen_capture/stream.hpp"
#include "tests/platform/mac/screen_capture/xvfb.hpp"

// Last: Xlib's macros (None, Bool) clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace mac::screen_capture {
namespace {

using namespace std::chrono_literals;

struct Samples : StreamOutput {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<vt::SampleBufferRef> samples;
  std::optional<int> stopped;

  void did_output_sample_buffer(vt::SampleBufferRef sample, OutputType) override {
    std::lock_guard lock(mutex);
    samples.push_back(std::move(sample));
    changed.notify_all();
  }
  void did_stop_with_error(const StreamError& error) override {
    std::lock_guard lock(mutex);
    stopped = error.code;
    changed.notify_all();
  }
  // The first sample after `from` that is complete; none within the timeout.
  vt::SampleBufferRef next_complete(std::size_t& from, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex);
    vt::SampleBufferRef found;
    changed.wait_for(lock, timeout, [&] {
      for (; from < samples.size(); ++from) {
        if (status_of(*samples[from]) == FrameStatus::kComplete) {
          found = samples[from++];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  static FrameStatus status_of(const vt::SampleBuffer& s) {
    return static_cast<FrameStatus>(
        std::get<std::int64_t>(s.attachments->front().at(frame_status_key())));
  }
};

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = testing_support::Xvfb::start(640, 480);
    ASSERT_TRUE(xvfb_) << "Xvfb did not start";
    dpy_ = XOpenDisplay(xvfb_->name().c_str());
    ASSERT_NE(dpy_, nullptr);
    source_ = make_x11_source(xvfb_->name());
    set_screen_source(source_);
  }
  void TearDown() override {
    stream_.reset();
    if (dpy_ != nullptr) {
      XCloseDisplay(dpy_);
    }
  }

  void fill(int x, int y, int w, int h, unsigned long rgb) {
    const Window root = DefaultRootWindow(dpy_);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    XSetForeground(dpy_, gc, rgb);
    XFillRectangle(dpy_, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

  // Starts a stream of `display` at the display's size and waits for it to run.
  void start(std::uint32_t display, std::uint32_t width, std::uint32_t height, bool cursor) {
    auto filter = ContentFilter::create(ShareableDisplay{display, width, height}, {});
    StreamConfiguration config{width, height, vt::kPixelFormat420v, {1, 30}, cursor, 3};
    samples_ = std::make_shared<Samples>();
    stream_ = Stream::create(filter, config, samples_);
    ASSERT_TRUE(stream_);
    ASSERT_TRUE(stream_->add_stream_output(samples_, OutputType::kScreen,
                                           dispatch::make_serial_queue("x11-test"), nullptr));
    std::mutex m;
    std::condition_variable cv;
    std::optional<bool> ok;
    stream_->start_capture([&](std::optional<StreamError> e) {
      std::lock_guard lock(m);
      ok = !e;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return ok.has_value(); }));
    ASSERT_TRUE(*ok);
  }

  std::uint32_t primary() {
    for (const auto& d : source_->displays()) {
      if (d.primary) {
        return d.id;
      }
    }
    return 0;
  }

  static std::array<int, 3> rgb_at(const vt::SampleBuffer& s, std::uint32_t x, std::uint32_t y) {
    auto bgra = s.image->to_bgra();
    const std::uint8_t* p = &bgra[(std::size_t{y} * s.image->width + x) * 4];
    return {p[2], p[1], p[0]};
  }

  static bool near(std::array<int, 3> got, std::array<int, 3> want) {
    for (int i = 0; i < 3; ++i) {
      if (std::abs(got[i] - want[i]) > 24) {
        return false;
      }
    }
    return true;
  }

  std::unique_ptr<testing_support::Xvfb> xvfb_;
  Display* dpy_ = nullptr;
  std::shared_ptr<ScreenSource> source_;
  std::shared_ptr<Samples> samples_;
  std::shared_ptr<Stream> stream_;
};

TEST_F(X11Capture, ListsTheScreenAndAddedMonitors) {
  auto displays = source_->displays();
  ASSERT_EQ(displays.size(), 1U);
  EXPECT_TRUE(displays[0].primary);
  EXPECT_EQ(displays[0].pixel_width, 640U);
  EXPECT_EQ(displays[0].pixel_height, 480U);
  EXPECT_EQ(display_bounds(displays[0].id), (vt::Rect{0, 0, 640, 480}));

  XRRMonitorInfo* monitor = XRRAllocateMonitor(dpy_, 0);
  monitor->name = XInternAtom(dpy_, "RIGHT", False);
  monitor->x = 320;
  monitor->y = 0;
  monitor->width = 320;
  monitor->height = 480;
  monitor->mwidth = 100;
  monitor->mheight = 150;
  XRRSetMonitor(dpy_, DefaultRootWindow(dpy_), monitor);
  XSync(dpy_, False);
  auto right = static_cast<std::uint32_t>(monitor->name);
  XRRFreeMonitors(monitor);
  auto bounds = display_bounds(right);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(*bounds, (vt::Rect{320, 0, 320, 480}));
  EXPECT_EQ(display_mode(right)->pixel_width, 320U);
  EXPECT_FALSE(display_mode(12345));

  // A monitor partly off the screen offers only its visible part.
  XRRMonitorInfo* wide = XRRAllocateMonitor(dpy_, 0);
  wide->name = XInternAtom(dpy_, "WIDE", False);
  wide->x = 600;
  wide->width = 400;
  wide->height = 100;
  XRRSetMonitor(dpy_, DefaultRootWindow(dpy_), wide);
  XSync(dpy_, False);
  const auto wide_id = static_cast<std::uint32_t>(wide->name);
  XRRFreeMonitors(wide);
  EXPECT_EQ(display_bounds(wide_id), (vt::Rect{600, 0, 40, 100}));
}

TEST_F(X11Capture, PicturesFollowDrawingAndTheCursor) {
  fill(0, 0, 320, 480, 0xFF0000);
  fill(320, 0, 320, 480, 0x0000FF);
  XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, 500, 400);
  XSync(dpy_, False);
  start(primary(), 640, 480, true);
  std::size_t at = 0;
  auto first = samples_->next_complete(at);
  ASSERT_TRUE(first);
  EXPECT_TRUE(near(rgb_at(*first, 100, 240), {255, 0, 0}));
  EXPECT_TRUE(near(rgb_at(*first, 420, 100), {0, 0, 255}));
  // The cursor is drawn in: something near its hot spot is not the blue underneath.
  bool cursor_seen = false;
  for (std::uint32_t y = 392; y < 408; ++y) {
    for (std::uint32_t x = 492; x < 508; ++x) {
      cursor_seen = cursor_seen || !near(rgb_at(*first, x, y), {0, 0, 255});
    }
  }
  EXPECT_TRUE(cursor_seen);

  // A still screen gives no complete frame; a drawing gives one that names the change.
  EXPECT_FALSE(samples_->next_complete(at, 700ms));
  fill(40, 60, 50, 30, 0x00FF00);
  auto changed = samples_->next_complete(at);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(near(rgb_at(*changed, 60, 70), {0, 255, 0}));
  const auto& rects =
      std::get<std::vector<vt::Rect>>(changed->attachments->front().at(dirty_rects_key()));
  ASSERT_FALSE(rects.empty());
  bool covers = false;
  for (const auto& r : rects) {
    covers = covers || (r.x <= 40 && r.y <= 60 && r.x + r.width >= 90 && r.y + r.height >= 90);
  }
  EXPECT_TRUE(covers);
}

TEST_F(X11Capture, ConstantDrawingGivesAtMostThirtyFramesInAnySecond) {
  start(primary(), 640, 480, false);
  std::size_t at = 0;
  ASSERT_TRUE(samples_->next_complete(at));
  // Drawing far faster than 30 fps for two seconds: frames follow the damage, but the rate
  // stays capped (load can only lower the count).
  const auto until = std::chrono::steady_clock::now() + 2s;
  for (unsigned i = 0; std::chrono::steady_clock::now() < until; ++i) {
    fill(0, 0, 64, 64, (i % 2) != 0 ? 0xFFFFFF : 0x000000);
    std::this_thread::sleep_for(3ms);
  }
  std::vector<std::int64_t> times;  // presentation times of complete frames, in ns
  for (auto frame = samples_->next_complete(at, 200ms); frame;
       frame = samples_->next_complete(at, 200ms)) {
    times.push_back(frame->presentation_time.value);
  }
  ASSERT_GT(times.size(), 5U);
  for (std::size_t first = 0; first < times.size(); ++first) {
    std::size_t in_second = 0;
    for (std::size_t i = first; i < times.size() && times[i] - times[first] < 1'000'000'000; ++i) {
      ++in_second;
    }
    EXPECT_LE(in_second, 30U) << "from frame " << first;
  }
}

TEST_F(X11Capture, AMonitorIsScaledAndItsRemovalStopsTheStream) {
  fill(0, 0, 320, 480, 0xFF0000);
  fill(320, 0, 320, 480, 0x00FF00);
  XRRMonitorInfo* monitor = XRRAllocateMonitor(dpy_, 0);
  monitor->name = XInternAtom(dpy_, "RIGHT", False);
  monitor->x = 320;
  monitor->width = 320;
  monitor->height = 480;
  XRRSetMonitor(dpy_, DefaultRootWindow(dpy_), monitor);
  XSync(dpy_, False);
  const auto right = static_cast<std::uint32_t>(monitor->name);
  XRRFreeMonitors(monitor);

  start(right, 160, 240, false);
  std::size_t at = 0;
  auto first = samples_->next_complete(at);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->image->width, 160U);
  EXPECT_EQ(first->image->height, 240U);
  EXPECT_TRUE(near(rgb_at(*first, 80, 120), {0, 255, 0}));
  EXPECT_TRUE(near(rgb_at(*first, 2, 2), {0, 255, 0}));

  XRRDeleteMonitor(dpy_, DefaultRootWindow(dpy_), right);
  XSync(dpy_, False);
  std::unique_lock lock(samples_->mutex);
  ASSERT_TRUE(samples_->changed.wait_for(lock, 20s, [&] { return samples_->stopped.has_value(); }));
  EXPECT_EQ(*samples_->stopped, kStreamErrorNoDisplay);
}

}  // namespace
}  // namespace mac::screen_capture

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/base/exit_drain.hpp"
#include "platform/mac/screen_capture/source.hpp"
#include "platform/mac/video_toolbox/pixel_buffer_pool.hpp"

namespace mac::screen_capture {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDisplayCheckEvery = std::chrono::milliseconds(250);
constexpr auto kIdleEvery = std::chrono::seconds(1);

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using Connection = std::unique_ptr<Display, DisplayCloser>;

// The RandR monitors as displays; the whole screen when the server reports none. A monitor's
// id is its name atom, which stays the same while the monitor exists.
std::vector<DisplayDescription> monitors(Display* dpy) {
  std::vector<DisplayDescription> out;
  const Window root = DefaultRootWindow(dpy);
  int event_base = 0;
  int error_base = 0;
  int count = 0;
  XRRMonitorInfo* info = nullptr;
  if (XRRQueryExtension(dpy, &event_base, &error_base)) {
    info = XRRGetMonitors(dpy, root, True, &count);
  }
  const int screen_width = DisplayWidth(dpy, DefaultScreen(dpy));
  const int screen_height = DisplayHeight(dpy, DefaultScreen(dpy));
  for (int i = 0; i < count; ++i) {
    // Only the part on the screen can be grabbed; a grab outside the root window is an X
    // protocol error, which Xlib's default handler answers by ending the process.
    const int x0 = std::max(info[i].x, 0);
    const int y0 = std::max(info[i].y, 0);
    const int x1 = std::min(info[i].x + info[i].width, screen_width);
    const int y1 = std::min(info[i].y + info[i].height, screen_height);
    if (x1 <= x0 || y1 <= y0) {
      continue;
    }
    char* name = XGetAtomName(dpy, info[i].name);
    DisplayDescription d;
    d.id = static_cast<std::uint32_t>(info[i].name);
    d.name = name != nullptr ? name : "";
    d.bounds = vt::Rect{double(x0), double(y0), double(x1 - x0), double(y1 - y0)};
    d.pixel_width = static_cast<std::uint32_t>(x1 - x0);
    d.pixel_height = static_cast<std::uint32_t>(y1 - y0);
    d.primary = info[i].primary != 0;
    if (name != nullptr) {
      XFree(name);
    }
    out.push_back(std::move(d));
  }
  if (info != nullptr) {
    XRRFreeMonitors(info);
  }
  // There is always a main display; a server that names no primary monitor gets its first.
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](auto& d) { return d.primary; })) {
    out.front().primary = true;
  }
  if (out.empty()) {
    const int screen = DefaultScreen(dpy);
    const auto w = static_cast<std::uint32_t>(DisplayWidth(dpy, screen));
    const auto h = static_cast<std::uint32_t>(DisplayHeight(dpy, screen));
    out.push_back(
        DisplayDescription{1, "screen", vt::Rect{0, 0, double(w), double(h)}, w, h, true});
  }
  return out;
}

// Grabs a part of the root window as 32-bit B, G, R, A pixels, through shared memory when the
// server offers it.
class Grabber {
 public:
  Grabber(Display* dpy, int width, int height) : dpy_(dpy), width_(width), height_(height) {
    const int screen = DefaultScreen(dpy);
    if (XShmQueryExtension(dpy)) {
      image_ = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap,
                               nullptr, &shm_, width, height);
      if (image_ != nullptr) {
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height,
                            IPC_CREAT | 0600);
        shm_.shmaddr = image_->data =
            shm_.shmid >= 0 ? static_cast<char*>(shmat(shm_.shmid, nullptr, 0)) : nullptr;
        shm_.readOnly = False;
        if (shm_.shmaddr == nullptr || shm_.shmaddr == reinterpret_cast<char*>(-1) ||
            !XShmAttach(dpy, &shm_)) {
          release_shm();
        } else {
          XSync(dpy, False);
          // Marked for removal now, so it goes away with the process whatever happens.
          shmctl(shm_.shmid, IPC_RMID, nullptr);
        }
      }
    }
  }
  ~Grabber() { release_shm(); }

  struct Pixels {
    std::uint8_t* data = nullptr;  // null when the grab failed
    int stride = 0;                // bytes
  };
  // The pixels of (x, y, width, height), valid until the next grab: the shared image itself,
  // or a buffer kept for the next grab, so nothing is allocated per frame. The alpha bytes are
  // undefined (depth 24).
  Pixels grab(int x, int y) {
    const Window root = DefaultRootWindow(dpy_);
    XImage* image = nullptr;
    bool shared = false;
    if (image_ != nullptr && XShmGetImage(dpy_, root, image_, x, y, AllPlanes)) {
      image = image_;
      shared = true;
    } else {
      image = XGetImage(dpy_, root, x, y, static_cast<unsigned>(width_),
                        static_cast<unsigned>(height_), AllPlanes, ZPixmap);
    }
    if (image == nullptr || image->bits_per_pixel != 32) {
      if (image != nullptr && !shared) {
        XDestroyImage(image);
      }
      return {};
    }
    if (shared) {
      return {reinterpret_cast<std::uint8_t*>(image_->data), image_->bytes_per_line};
    }
    pixels_.resize(static_cast<std::size_t>(width_) * height_ * 4);
    for (int row = 0; row < height_; ++row) {
      std::memcpy(&pixels_[static_cast<std::size_t>(row) * width_ * 4],
                  image->data + static_cast<std::ptrdiff_t>(row) * image->bytes_per_line,
                  static_cast<std::size_t>(width_) * 4);
    }
    XDestroyImage(image);
    return {pixels_.data(), width_ * 4};
  }

 private:
  void release_shm() {
    if (image_ != nullptr) {
      if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) {
        XShmDetach(dpy_, &shm_);
        shmdt(shm_.shmaddr);
      }
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
  }

  Display* dpy_;
  int width_;
  int height_;
  XShmSegmentInfo shm_{};
  std::vector<std::uint8_t> pixels_;  // the last grab without shared memory
  XImage* image_ = nullptr;
};

// Draws the cursor image (premultiplied ARGB, one per unsigned long) over the grabbed pixels.
void draw_cursor(const XFixesCursorImage& cursor, int origin_x, int origin_y, std::uint8_t* pixels,
                 int stride, int width, int height) {
  const int left = cursor.x - cursor.xhot - origin_x;
  const int top = cursor.y - cursor.yhot - origin_y;
  for (int cy = 0; cy < cursor.height; ++cy) {
    for (int cx = 0; cx < cursor.width; ++cx) {
      const int x = left + cx;
      const int y = top + cy;
      if (x < 0 || y < 0 || x >= width || y >= height) {
        continue;
      }
      const auto argb = static_cast<std::uint32_t>(cursor.pixels[cy * cursor.width + cx]);
      const std::uint32_t alpha = argb >> 24;
      std::uint8_t* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t src = (argb >> (8 * c)) & 0xFF;
        p[c] = static_cast<std::uint8_t>(src + p[c] * (255 - alpha) / 255);
      }
    }
  }
}

// Spacing and rate of captured frames: at least the interval less a small tolerance apart, and
// at most one second's worth of intervals in any second.
class FrameLimit {
 public:
  explicit FrameLimit(Clock::duration interval)
      : spacing_(interval - std::min(interval / 8, Clock::duration(std::chrono::milliseconds(2)))),
        per_second_(std::max<std::size_t>(
            1, static_cast<std::size_t>(std::chrono::seconds(1) /
                                        std::max(interval, Clock::duration(1))))) {}

  Clock::time_point next() const {
    if (taken_.empty()) {
      return {};
    }
    auto at = taken_.back() + spacing_;
    if (taken_.size() >= per_second_) {
      at = std::max(at, taken_.front() + std::chrono::seconds(1));
    }
    return at;
  }
  void taken(Clock::time_point at) {
    taken_.push_back(at);
    if (taken_.size() > per_second_) {
      taken_.pop_front();
    }
  }

 private:
  Clock::duration spacing_;
  std::size_t per_second_;
  std::deque<Clock::time_point> taken_;  // the last per_second_ frames
};

class X11Stream : public SourceStream {
 public:
  X11Stream(std::string name, StreamSettings settings, StreamCallbacks callbacks)
      : name_(std::move(name)), settings_(settings), callbacks_(std::move(callbacks)) {
    thread_ = std::thread([this] { run(); });
  }
  ~X11Stream() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run();
  Clock::duration frame_interval() const {
    const auto& t = settings_.minimum_frame_interval;
    return t.valid() && t.value > 0 ? std::chrono::microseconds(t.value * 1'000'000 / t.timescale)
                                    : std::chrono::microseconds(33'333);
  }
  // Waits until the next look at the screen: not before the next frame is allowed, and from
  // then on as soon as the server reports damage, or one interval after the previous look (for
  // the cursor and idle frames). Looking when the damage arrives rather than on a clock of our
  // own takes a picture right after it was drawn. False once the stream is being dropped.
  bool wait_tick(Display* dpy, Clock::time_point allowed) {
    const auto interval = frame_interval();
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, allowed, [&] { return stop_; })) {
        return false;
      }
    }
    const auto look_by = last_look_ + interval;
    XFlush(dpy);
    while (XPending(dpy) == 0) {
      const auto left = look_by - Clock::now();
      if (left <= Clock::duration::zero()) {
        break;
      }
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      (void)poll(&p, 1, static_cast<int>(ms));
    }
    last_look_ = Clock::now();
    std::lock_guard lock(mutex_);
    return !stop_;
  }
  // `taken` is when the picture was grabbed (now for frames without one).
  void deliver(FrameStatus status, vt::PixelBufferRef image, std::vector<vt::Rect> dirty,
               Clock::time_point taken = Clock::now()) {
    auto sample = std::make_shared<vt::SampleBuffer>();
    sample->image = std::move(image);
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(taken.time_since_epoch());
    sample->presentation_time = vt::Time{now.count(), 1'000'000'000};
    vt::Attachments info;
    info[frame_status_key()] = static_cast<std::int64_t>(status);
    if (status == FrameStatus::kComplete) {
      info[dirty_rects_key()] = std::move(dirty);
    }
    sample->attachments = std::vector<vt::Attachments>{std::move(info)};
    callbacks_.on_sample(std::move(sample));
  }

  // The capture thread uses process-wide state: the process waits for the stream's end.
  base::LiveWork live_;
  std::string name_;
  StreamSettings settings_;
  StreamCallbacks callbacks_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;                 // guarded by mutex_
  Clock::time_point last_look_{};     // capture thread only
  vt::PixelBufferPool pool_;          // pictures handed on, reused once released
  std::vector<std::uint8_t> scaled_;  // capture thread only: the scaled grab
  std::thread thread_;
};

void X11Stream::run() {
  Connection dpy(XOpenDisplay(name_.c_str()));
  if (!dpy) {
    callbacks_.on_stop(kStreamErrorConnectionLost);
    return;
  }
  int event_base = 0;
  int error_base = 0;
  if (!XDamageQueryExtension(dpy.get(), &event_base, &error_base) ||
      !XFixesQueryExtension(dpy.get(), &event_base, &error_base)) {
    callbacks_.on_stop(kStreamErrorFailedToStart);
    return;
  }
  const Window root = DefaultRootWindow(dpy.get());
  const Damage damage = XDamageCreate(dpy.get(), root, XDamageReportNonEmpty);
  const XserverRegion region = XFixesCreateRegion(dpy.get(), nullptr, 0);
  std::optional<DisplayDescription> display;
  std::unique_ptr<Grabber> grabber;
  auto last_check = Clock::time_point{};
  auto last_delivery = Clock::now();
  // When the next frame may be taken: a little less than an interval after the last one, so a
  // frame drawn a millisecond early is still taken the moment it is drawn (a strict interval
  // locks onto 30 fps content at whatever delay it started with), and never more frames in a
  // second than the interval allows.
  FrameLimit limit(frame_interval());
  bool first = true;
  int cursor_x = -1;
  int cursor_y = -1;
  unsigned long cursor_serial = 0;
  while (wait_tick(dpy.get(), limit.next())) {
    if (Clock::now() - last_check >= kDisplayCheckEvery) {
      last_check = Clock::now();
      std::optional<DisplayDescription> now_display;
      for (auto& d : monitors(dpy.get())) {
        if (d.id == settings_.display) {
          now_display = d;
        }
      }
      if (!now_display) {
        callbacks_.on_stop(kStreamErrorNoDisplay);
        break;
      }
      if (!display || display->bounds != now_display->bounds) {
        display = now_display;
        grabber = std::make_unique<Grabber>(dpy.get(), static_cast<int>(display->pixel_width),
                                            static_cast<int>(display->pixel_height));
        first = true;
      }
    }
    while (XPending(dpy.get()) > 0) {
      XEvent event;
      XNextEvent(dpy.get(), &event);
    }
    XDamageSubtract(dpy.get(), damage, None, region);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(dpy.get(), region, &count);
    const auto& b = display->bounds;
    const double sx = settings_.width / b.width;
    const double sy = settings_.height / b.height;
    std::vector<vt::Rect> dirty;
    for (int i = 0; i < count; ++i) {
      const double x0 = std::max<double>(rects[i].x, b.x);
      const double y0 = std::max<double>(rects[i].y, b.y);
      const double x1 = std::min<double>(rects[i].x + rects[i].width, b.x + b.width);
      const double y1 = std::min<double>(rects[i].y + rects[i].height, b.y + b.height);
      if (x1 > x0 && y1 > y0) {
        dirty.push_back(vt::Rect{(x0 - b.x) * sx, (y0 - b.y) * sy, (x1 - x0) * sx, (y1 - y0) * sy});
      }
    }
    if (rects != nullptr) {
      XFree(rects);
    }
    XFixesCursorImage* cursor = settings_.shows_cursor ? XFixesGetCursorImage(dpy.get()) : nullptr;
    bool cursor_moved = false;
    if (cursor != nullptr) {
      cursor_moved =
          cursor->x != cursor_x || cursor->y != cursor_y || cursor->cursor_serial != cursor_serial;
      cursor_x = cursor->x;
      cursor_y = cursor->y;
      cursor_serial = cursor->cursor_serial;
    }
    if (first || !dirty.empty() || cursor_moved) {
      if (first || dirty.empty()) {
        dirty.assign(1, vt::Rect{0, 0, double(settings_.width), double(settings_.height)});
      }
      const auto taken = Clock::now();
      limit.taken(taken);
      const auto pixels = grabber->grab(static_cast<int>(b.x), static_cast<int>(b.y));
      if (pixels.data != nullptr) {
        const int w = static_cast<int>(display->pixel_width);
        const int h = static_cast<int>(display->pixel_height);
        if (cursor != nullptr) {
          draw_cursor(*cursor, static_cast<int>(b.x), static_cast<int>(b.y), pixels.data,
                      pixels.stride, w, h);
        }
        auto image = pool_.acquire(settings_.width, settings_.height);
        image->fill_from_bgra(pixels.data, static_cast<std::uint32_t>(w),
                              static_cast<std::uint32_t>(h),
                              static_cast<std::uint32_t>(pixels.stride), scaled_);
        deliver(FrameStatus::kComplete, std::move(image), std::move(dirty), taken);
        first = false;
        last_delivery = Clock::now();
      }
    } else if (Clock::now() - last_delivery >= kIdleEvery) {
      deliver(FrameStatus::kIdle, nullptr, {});
      last_delivery = Clock::now();
    }
    if (cursor != nullptr) {
      XFree(cursor);
    }
  }
  XFixesDestroyRegion(dpy.get(), region);
  XDamageDestroy(dpy.get(), damage);
}

class X11Source : public ScreenSource {
 public:
  explicit X11Source(std::string name) : name_(std::move(name)) {}

  std::vector<DisplayDescription> displays() override {
    Connection dpy(XOpenDisplay(name_.c_str()));
    return dpy ? monitors(dpy.get()) : std::vector<DisplayDescription>{};
  }

  std::unique_ptr<SourceStream> start(const StreamSettings& settings, StreamCallbacks callbacks,
                                      int* error) override {
    for (const auto& d : displays()) {
      if (d.id == settings.display) {
        return std::make_unique<X11Stream>(name_, settings, std::move(callbacks));
      }
    }
    *error = kStreamErrorNoDisplay;
    return nullptr;
  }

 private:
  std::string name_;
};

}  // namespace

std::shared_ptr<ScreenSource> make_x11_source(std::string display_name) {
  return std::make_shared<X11Source>(std::move(display_name));
}

}  // namespace mac::screen_capture

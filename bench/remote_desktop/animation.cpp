#include "bench/remote_desktop/animation.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "bench/remote_desktop/frame_code.hpp"

namespace rd_bench {

bool Animation::start(const std::string& display, int width, int height) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) {
    return false;
  }
  drawn_.assign(kCounterMask + 1, Clock::time_point{});
  seen_.assign(kCounterMask + 1, false);
  thread_ = std::thread([this, dpy, width, height] { run(dpy, width, height); });
  return true;
}

void Animation::stop() {
  stop_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool Animation::drawn_at(std::uint32_t counter, Clock::time_point* at) const {
  std::lock_guard lock(mutex_);
  counter &= kCounterMask;
  if (!seen_[counter]) {
    return false;
  }
  *at = drawn_[counter];
  return true;
}

void Animation::run(void* handle, int width, int height) {
  auto* dpy = static_cast<Display*>(handle);
  const int screen = DefaultScreen(dpy);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0x404850;
  const Window window =
      XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(width),
                    static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(dpy, window);
  GC gc = XCreateGC(dpy, window, 0, nullptr);
  const int block = block_size(width);
  const int box_w = width / 5;
  const int box_h = height / 4;
  // A static backdrop of coloured bars, like windows on a desktop.
  auto backdrop = [&] {
    for (int i = 0; i < 12; ++i) {
      XSetForeground(dpy, gc, 0x303840 + static_cast<unsigned long>(i) * 0x0a0806);
      XFillRectangle(dpy, window, gc, 0, height * i / 12, static_cast<unsigned>(width),
                     static_cast<unsigned>(height / 12 + 1));
    }
  };
  backdrop();
  const auto interval = std::chrono::microseconds(33'333);
  auto next = Clock::now();
  XRectangle previous{0, 0, 0, 0};
  for (std::uint32_t counter = 0; !stop_; ++counter) {
    next += interval;
    std::this_thread::sleep_until(next);
    const int x = static_cast<int>((counter * 12) % static_cast<unsigned>(width - box_w));
    const int y = height / 2 + static_cast<int>((counter * 5) % static_cast<unsigned>(height / 4));
    // Only the box's old place is repainted, so the damage stays partial as on a desktop.
    XSetClipRectangles(dpy, gc, 0, 0, &previous, 1, Unsorted);
    backdrop();
    XSetClipMask(dpy, gc, None);
    previous = {static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(box_w),
                static_cast<unsigned short>(box_h + 8)};
    for (int stripe = 0; stripe < 8; ++stripe) {
      XSetForeground(dpy, gc,
                     0xC04020 + static_cast<unsigned long>((counter + stripe) % 8) * 0x101804);
      XFillRectangle(dpy, window, gc, x, y + stripe * box_h / 8, static_cast<unsigned>(box_w),
                     static_cast<unsigned>(box_h / 8 + 1));
    }
    for (int i = 0; i < kBlocks; ++i) {
      XSetForeground(dpy, gc, block_is_white(counter, i) ? 0xFFFFFF : 0x000000);
      XFillRectangle(dpy, window, gc, block + i * block, block, static_cast<unsigned>(block),
                     static_cast<unsigned>(block));
    }
    XSync(dpy, False);
    std::lock_guard lock(mutex_);
    drawn_[counter & kCounterMask] = Clock::now();
    seen_[counter & kCounterMask] = true;
  }
  XFreeGC(dpy, gc);
  XDestroyWindow(dpy, window);
  XCloseDisplay(dpy);
}

}  // namespace rd_bench

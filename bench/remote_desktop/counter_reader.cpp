/*
 * A background thread polls a strip of pixels in another program's window, decodes the black and
 * white blocks there into a number and records the time of each change. The caller's thread opens
 * the display and hands it over; from then on the polling thread uses the connection and closes
 * it. That thread first waits for a window with a matching name, then grabs, decodes and sleeps in
 * turn until told to stop. The sightings list is shared under the mutex, the two flags are atomic,
 * and the other settings are written before the thread starts.
 */
#include "bench/remote_desktop/counter_reader.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <optional>

#include "bench/remote_desktop/frame_code.hpp"

namespace rd_bench {
namespace {

// Xlib's default handler ends the process on a protocol error, and a window can vanish between
// being listed and being queried. With the error swallowed, the call that failed reports it
// instead.
int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}

std::string name_of(Display* dpy, Window w) {
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  // The length 256 is in 32-bit units, so up to 1024 bytes of the title are read.
  if (XGetWindowProperty(dpy, w, net_name, 0, 256, False, utf8, &type, &format, &n, &after,
                         &data) == Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  if (out.empty()) {
    char* legacy = nullptr;
    if (XFetchName(dpy, w, &legacy) && legacy != nullptr) {
      out = legacy;
      XFree(legacy);
    }
  }
  return out;
}

// Depth-first: ffplay's window may sit below a wrapper.
Window find(Display* dpy, Window root, const std::string& name) {
  Window parent, root_out, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, root, &root_out, &parent, &children, &count)) {
    return 0;
  }
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    // A substring match, tested on a window before its children, so an outer window wins over one
    // nested in it.
    if (name_of(dpy, children[i]).find(name) != std::string::npos) {
      found = children[i];
    } else {
      found = find(dpy, children[i], name);
    }
  }
  if (children != nullptr) {
    XFree(children);
  }
  return found;
}

}  // namespace

// The smaller of the two scales keeps the whole picture inside. For 3840x2160 in 1080x608 it is
// 0.28125, giving 1080 by 607.5, rounded to 608.
PictureArea fit(int w, int h, int x, int y, int aw, int ah) {
  const double scale = std::min(aw / double(w), ah / double(h));
  const int fw = static_cast<int>(w * scale + 0.5);
  const int fh = static_cast<int>(h * scale + 0.5);
  return {x + (aw - fw) / 2, y + (ah - fh) / 2, fw, fh};
}

bool CounterReader::start(const std::string& display, std::string window_name, int host_width,
                          int host_height, AreaOf area_of) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) {
    return false;
  }
  name_ = std::move(window_name);
  host_width_ = host_width;
  host_height_ = host_height;
  area_of_ = std::move(area_of);
  thread_ = std::thread([this, dpy] { run(dpy); });
  return true;
}

void CounterReader::stop() {
  // The flag must be set before the join, or the polling loop would never end.
  stop_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::vector<Sighting> CounterReader::sightings() const {
  std::lock_guard lock(mutex_);
  return sightings_;
}

void CounterReader::run(void* handle) {
  auto* dpy = static_cast<Display*>(handle);
  XSetErrorHandler(ignore_errors);
  Window window = 0;
  while (!stop_ && window == 0) {
    window = find(dpy, DefaultRootWindow(dpy), name_);
    if (window == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  found_ = window != 0;
  const int block = block_size(host_width_);
  std::optional<std::uint32_t> last;
  int geometry_age = 0;
  PictureArea area;
  while (!stop_) {
    if (geometry_age-- <= 0) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy, window, &a)) {
        break;
      }
      area = area_of_(a.width, a.height);
      geometry_age = 200;
    }
    const double sx = area.width / double(host_width_);
    const double sy = area.height / double(host_height_);
    // The row starts one block in. For a 1920-wide host shown 1080 wide, block is 48 and sx
    // 0.5625, so the strip starts 27 pixels in and is 432 wide.
    const int x0 = area.x + static_cast<int>(block * sx);
    const int y0 = area.y + static_cast<int>(block * sy);
    const int w = static_cast<int>(kBlocks * block * sx);
    const int h = std::max(1, static_cast<int>(block * sy));
    XImage* image = XGetImage(dpy, window, x0, y0, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    const auto at = Clock::now();
    if (image != nullptr) {
      std::uint32_t counter = 0;
      bool valid = true;
      for (int i = 0; i < kBlocks && valid; ++i) {
        // Sampling the centre of each block keeps clear of edges blurred by scaling.
        const unsigned long p = XGetPixel(image, static_cast<int>((i + 0.5) * block * sx), h / 2);
        const int luma = static_cast<int>(((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
        if (luma > 40 && luma < 215) {
          valid = false;  // neither black nor white: not our blocks, or a blend
          break;
        }
        const bool white = luma >= 215;
        if (i < kCounterBits) {
          counter |= white ? (1u << i) : 0u;
        } else if (white != block_is_white(0, i)) {
          valid = false;
        }
      }
      XDestroyImage(image);
      // An empty `last` differs from any number, so the first valid reading is recorded even when
      // it is 0.
      if (valid && counter != last) {
        last = counter;
        std::lock_guard lock(mutex_);
        sightings_.push_back({counter, at});
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  XCloseDisplay(dpy);
}

}  // namespace rd_bench

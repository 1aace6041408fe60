#include "platform/mac/cg_event/tap.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/mac/cg_event/internal/injection_record.hpp"

namespace mac::cg_event {
namespace {

using internal::RawKind;

std::mutex display_mutex;
std::optional<std::string> tap_display;  // guarded by display_mutex
std::atomic<bool> tap_unavailable{false};

std::string chosen_display() {
  std::lock_guard lock(display_mutex);
  if (tap_display) {
    return *tap_display;
  }
  const char* env = std::getenv("DISPLAY");
  return env != nullptr ? env : "";
}

class X11Tap : public Tap {
 public:
  X11Tap(std::string name, Display* display, int opcode, std::uint64_t mask, TapCallback callback,
         void* user_info)
      : name_(std::move(name)),
        display_(display),
        opcode_(opcode),
        mask_(mask),
        callback_(callback),
        user_info_(user_info) {
    // Without these, Xlib ends the process when the server goes away.
    internal::quiet_io_errors();
    XSetIOErrorExitHandler(display_, &X11Tap::connection_lost, this);
    location_ = query_location();
  }
  ~X11Tap() override { XCloseDisplay(display_); }

  bool enabled() const override { return enabled_; }

  void run_for(std::chrono::milliseconds slice) override {
    const auto deadline = std::chrono::steady_clock::now() + slice;
    while (enabled_) {
      while (!lost_ && XPending(display_) > 0 && !lost_) {
        handle_next();
      }
      if (lost_) {
        enabled_ = false;
        callback_(nullptr, kTapDisabledByUserInput, nullptr, user_info_);
        return;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return;
      }
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) > 0 &&
          (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        lost_ = true;
      }
    }
  }

 private:
  static void connection_lost(Display*, void* self) { static_cast<X11Tap*>(self)->lost_ = true; }

  Point query_location() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {static_cast<double>(rx), static_cast<double>(ry)};
  }

  void handle_next() {
    XEvent xevent;
    XNextEvent(display_, &xevent);
    XGenericEventCookie* cookie = &xevent.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != opcode_ ||
        !XGetEventData(display_, cookie)) {
      return;
    }
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    deliver(cookie->evtype, raw->detail);
    XFreeEventData(display_, cookie);
  }

  void deliver(int evtype, int detail) {
    Event event;
    internal::RawSignature signature;
    if (!classify(evtype, detail, event.type, signature)) {
      return;
    }
    const Point previous = location_;
    location_ = query_location();
    event.location = location_;
    event.delta_x = std::lround(location_.x - previous.x);
    event.delta_y = std::lround(location_.y - previous.y);
    signature.x = static_cast<int>(location_.x);
    signature.y = static_cast<int>(location_.y);
    event.user_data = internal::claim_injection(name_, signature);
    // A wheel click is a press and a release; the release is not a second scroll.
    const bool wheel_release =
        event.type == kScrollWheel && signature.kind == RawKind::button_release;
    if (!wheel_release && (mask_ & event_mask_bit(event.type)) != 0) {
      callback_(nullptr, event.type, &event, user_info_);
    }
  }

  static bool classify(int evtype, int detail, std::uint32_t& type,
                       internal::RawSignature& signature) {
    signature.detail = detail;
    switch (evtype) {
      case XI_RawMotion:
        signature.kind = RawKind::motion;
        type = kMouseMoved;
        return true;
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        signature.kind = evtype == XI_RawKeyPress ? RawKind::key_press : RawKind::key_release;
        type = evtype == XI_RawKeyPress ? kKeyDown : kKeyUp;
        return true;
      case XI_RawButtonPress:
      case XI_RawButtonRelease: {
        const bool press = evtype == XI_RawButtonPress;
        signature.kind = press ? RawKind::button_press : RawKind::button_release;
        if (detail >= 4 && detail <= 7) {
          type = kScrollWheel;
          return true;
        }
        type = detail == 1   ? (press ? kLeftMouseDown : kLeftMouseUp)
               : detail == 3 ? (press ? kRightMouseDown : kRightMouseUp)
                             : (press ? kOtherMouseDown : kOtherMouseUp);
        return true;
      }
      default:
        return false;
    }
  }

  std::string name_;
  Display* display_;
  int opcode_;
  std::uint64_t mask_;
  TapCallback callback_;
  void* user_info_;
  bool enabled_ = true;
  bool lost_ = false;
  Point location_;
};

}  // namespace

std::unique_ptr<Tap> Tap::create(std::uint64_t mask, TapCallback callback, void* user_info) {
  if (tap_unavailable.load()) {
    return nullptr;
  }
  const std::string name = chosen_display();
  Display* display = name.empty() ? nullptr : XOpenDisplay(name.c_str());
  if (display == nullptr) {
    return nullptr;
  }
  int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success) {
    XCloseDisplay(display);
    return nullptr;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  for (int type :
       {XI_RawMotion, XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease}) {
    XISetMask(bits, type);
  }
  XIEventMask selection{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(display, DefaultRootWindow(display), &selection, 1);
  XSync(display, False);
  return std::make_unique<X11Tap>(name, display, opcode, mask, callback, user_info);
}

void set_tap_display(std::string display_name) {
  std::lock_guard lock(display_mutex);
  tap_display = std::move(display_name);
}

namespace testing {
void set_tap_unavailable(bool unavailable) {
  tap_unavailable.store(unavailable);
}
}  // namespace testing

}  // namespace mac::cg_event

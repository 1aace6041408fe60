/*
 * Shows a window on an X server, draws finished bitmaps into it and passes input to the callbacks
 * in SurfaceInput. A watcher thread waits for the connection to become readable but makes no Xlib
 * calls itself: it posts a block to the main queue, which reads and handles the events there, and
 * waits for that block before polling again. Events that Xlib has already queued while doing other
 * work are drained separately, since the watcher polls only the socket. Destruction stops and
 * joins the watcher before the display is closed.
 */
#include "platform/framework/main_window/x11_surface.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/dispatch/queue.hpp"

namespace framework::main_window {
namespace {

constexpr double kWheelStep = 40;  // points per wheel notch

// Requests that race with the window's end must not end the process, as Xlib's default
// handler would.
int ignore_error(Display*, XErrorEvent*) {
  return 0;
}

// Format 8 makes the length a count of bytes, and no terminating zero is sent. The atoms are
// created when the server does not have them yet.
void set_utf8_property(Display* d, ::Window w, const char* name, const std::string& text) {
  XChangeProperty(d, w, XInternAtom(d, name, False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
}

// Runs before the window is mapped, so the window manager finds the hints when it first frames the
// window. A standard frame needs none.
void apply_frame_style(Display* d, ::Window w, const WindowStyle& style) {
  if (style.frame == Frame::fixed) {
    XSizeHints hints{};
    hints.flags = PMinSize | PMaxSize;
    // Equal minimum and maximum sizes are how a window asks not to be resized. The cast drops
    // fractions just as open() does for the window itself, so the two sizes agree.
    hints.min_width = hints.max_width = static_cast<int>(style.width);
    hints.min_height = hints.max_height = static_cast<int>(style.height);
    XSetWMNormalHints(d, w, &hints);
  }
  if (style.frame == Frame::borderless) {
    // The window manager hint of flags, functions, decorations, input mode, status: only the
    // decorations are given, and there are none.
    const long hints[5] = {2, 0, 0, 0, 0};
    const Atom atom = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the element
    // type must stay long.
    XChangeProperty(d, w, atom, atom, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(hints), 5);
  }
}

// XLookupString's Latin-1 text widened to UTF-8.
std::string typed_text(XKeyEvent& key) {
  char buffer[32];
  const int n = XLookupString(&key, buffer, sizeof buffer, nullptr, nullptr);
  std::string out;
  for (int i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(buffer[i]);
    // Return or Escape therefore gives an empty string.
    if (c < 0x20 || c == 0x7F) {
      continue;  // control characters are not text
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough: 0xE9 (é)
      // becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

// The watcher thread's state. `self` is touched on the main thread only.
struct X11Surface::Watch {
  std::mutex mutex;
  std::condition_variable pumped_cv;
  bool pumped = true;  // guarded by mutex
  bool stop = false;   // guarded by mutex
  X11Surface* self = nullptr;
  // Belongs to the display connection, which closes it; `wake_fd` is closed by the surface's
  // destructor.
  int x_fd = -1;
  int wake_fd = -1;
  std::thread thread;

  // `me` is captured by each posted block, so this state outlives the surface if a block is still
  // queued when the surface is destroyed.
  void run(const std::shared_ptr<Watch>& me) {
    for (;;) {
      pollfd p[2] = {{x_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      // Only the destructor writes to this descriptor, so any event on it means the thread should
      // end.
      if (p[1].revents != 0) {
        return;
      }
      // The lock is held until the wait below releases it, so the posted block cannot report that
      // it is done before the wait has begun.
      std::unique_lock lock(mutex);
      pumped = false;
      dispatch::main_queue().async([me] {
        if (me->self != nullptr) {
          me->self->pump();
        }
        // Taken only after pump() has returned, so event callbacks run without the mutex held.
        std::lock_guard done(me->mutex);
        me->pumped = true;
        me->pumped_cv.notify_all();
      });
      // Until the main thread has read, the connection stays readable: wait for it.
      pumped_cv.wait(lock, [&] { return pumped || stop; });
      if (stop) {
        return;
      }
    }
  }
};

std::unique_ptr<X11Surface> X11Surface::open(const WindowStyle& style, SurfaceInput input) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    return nullptr;
  }
  // The handler applies to the whole process, not just to this display.
  XSetErrorHandler(ignore_error);
  const int screen = DefaultScreen(d);
  // From here the surface owns the display, so the early return below also destroys the window and
  // closes the connection.
  std::unique_ptr<X11Surface> s(new X11Surface());
  s->display_ = d;
  s->width_ = static_cast<int>(style.width);
  s->height_ = static_cast<int>(style.height);
  s->input_ = std::move(input);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = WhitePixel(d, screen);
  // The X server keeps what is hidden and shows it again without asking us where it can.
  attributes.backing_store = WhenMapped;
  // Only attributes named in the mask are read, so a new one also needs its bit. Sizes read by
  // window_style() are at least 1, so dropping the fraction cannot give the zero size that X
  // refuses.
  s->window_ = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(s->width_),
                             static_cast<unsigned>(s->height_), 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel | CWBackingStore, &attributes);
  s->set_title(style.title);
  XClassHint class_hint{const_cast<char*>("quillmere"), const_cast<char*>("Quillmere")};
  XSetClassHint(d, s->window_, &class_hint);
  apply_frame_style(d, s->window_, style);
  // Events must be selected before the window is mapped: a missed MapNotify would leave `mapped_`
  // false, and present() would draw nothing.
  XSelectInput(
      d, s->window_,
      ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
  s->delete_atom_ = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Atom protocols = s->delete_atom_;
  // With this protocol registered, the window manager sends a ClientMessage when the user closes
  // the window, instead of cutting the connection.
  XSetWMProtocols(d, s->window_, &protocols, 1);
  XMapRaised(d, s->window_);
  XFlush(d);

  auto watch = std::make_shared<Watch>();
  watch->self = s.get();
  watch->x_fd = ConnectionNumber(d);
  watch->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watch->wake_fd < 0) {
    return nullptr;
  }
  watch->thread = std::thread([watch] { watch->run(watch); });
  s->watch_ = std::move(watch);
  // Input callbacks can run from this call, before open() has returned the surface to its caller.
  s->drain_queued();
  return s;
}

X11Surface::~X11Surface() {
  if (watch_) {
    // A block that is already queued will find null here and leave the surface alone. Both run on
    // the main thread, so this needs no lock.
    watch_->self = nullptr;
    {
      std::lock_guard lock(watch_->mutex);
      // The thread may be in either of two waits: the flag and the notification end the one for
      // the main thread, and the write below ends poll().
      watch_->stop = true;
      watch_->pumped_cv.notify_all();
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(watch_->wake_fd, &one, sizeof one);
    // Must come before the descriptors are closed, since the thread polls both of them.
    watch_->thread.join();
    ::close(watch_->wake_fd);
  }
  if (cairo_ != nullptr) {
    // cairo keeps per-display state until its device is finished; end it before the display.
    cairo_device_t* device = cairo_device_reference(cairo_surface_get_device(cairo_));
    // The surface holds its own reference to the device, so the extra one taken above keeps the
    // device valid for the finish call.
    cairo_surface_destroy(cairo_);
    cairo_device_finish(device);
    cairo_device_destroy(device);
  }
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

void X11Surface::set_title(const std::string& title) {
  // Titles are UTF-8: the EWMH name beside the legacy one.
  set_utf8_property(display_, window_, "_NET_WM_NAME", title);
  XStoreName(display_, window_, title.c_str());
  XFlush(display_);
}

double X11Surface::screen_width() const {
  return DisplayWidth(display_, DefaultScreen(display_));
}

double X11Surface::screen_height() const {
  return DisplayHeight(display_, DefaultScreen(display_));
}

void X11Surface::present(const appkit::Bitmap& picture) {
  if (!mapped_) {
    return;  // the first Expose after mapping asks again
  }
  if (cairo_ == nullptr) {
    const int screen = DefaultScreen(display_);
    cairo_ = cairo_xlib_surface_create(display_, window_, DefaultVisual(display_, screen), width_,
                                       height_);
  }
  // cairo does not notice that a window was resized, so it is told the current size before each
  // drawing.
  cairo_xlib_surface_set_size(cairo_, width_, height_);
  // cairo only reads the source surface, so dropping const is safe.
  auto* data = const_cast<unsigned char*>(picture.pixels.data());
  // The source uses the bitmap's memory without copying it, so it must be destroyed before this
  // call returns.
  cairo_surface_t* source = cairo_image_surface_create_for_data(
      data, CAIRO_FORMAT_ARGB32, picture.width, picture.height, picture.stride);
  cairo_t* cr = cairo_create(cairo_);
  // Replaces the window's pixels, alpha included, instead of blending the picture over the
  // previous one.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, source, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(source);
  cairo_surface_flush(cairo_);
  XFlush(display_);
  drain_queued();
}

void X11Surface::pump() {
  // XPending also reads what has arrived on the socket, and checking it first keeps XNextEvent
  // from blocking. drain_queued() counts only events already in the queue.
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    handle(event);
  }
}

// Calls that wait for a reply read events into Xlib's queue, where the watcher cannot see
// them: handle those now.
void X11Surface::drain_queued() {
  while (XQLength(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    handle(event);
  }
}

void X11Surface::handle(const XEvent& const_event) {
  // Xlib's key lookup functions take a pointer to a non-const event, hence the copy.
  XEvent event = const_event;
  switch (event.type) {
    case MapNotify:
      mapped_ = true;
      break;
    case UnmapNotify:
      mapped_ = false;
      break;
    case Expose:
      // `count` is the number of Expose events still to follow, so a series of 2, 1, 0 asks for
      // one redraw.
      if (event.xexpose.count == 0 && input_.exposed) {
        input_.exposed();
      }
      break;
    case ConfigureNotify:
      // Moving the window also sends this event, so only a changed size is passed on. The new size
      // is stored first, so a present() made from the callback already uses it.
      if (event.xconfigure.width != width_ || event.xconfigure.height != height_) {
        width_ = event.xconfigure.width;
        height_ = event.xconfigure.height;
        if (input_.resized) {
          input_.resized(width_, height_);
        }
      }
      break;
    case ClientMessage:
      if (static_cast<Atom>(event.xclient.data.l[0]) == static_cast<Atom>(delete_atom_) &&
          input_.close_requested) {
        input_.close_requested();
      }
      break;
    case ButtonPress:
    case ButtonRelease: {
      const bool down = event.type == ButtonPress;
      const double x = event.xbutton.x;
      const double y = event.xbutton.y;
      const unsigned b = event.xbutton.button;
      // X reports wheel notches as buttons 4 to 7: up, down, left, right. Each notch sends a press
      // and a release, so only the press counts; one notch down gives dy = 40.
      if (b == Button1 && input_.left_button) {
        input_.left_button(x, y, down);
      } else if (down && b >= 4 && b <= 7 && input_.wheel) {
        const double dy = b == 4 ? -kWheelStep : b == 5 ? kWheelStep : 0;
        const double dx = b == 6 ? -kWheelStep : b == 7 ? kWheelStep : 0;
        input_.wheel(x, y, dx, dy);
      }
      break;
    }
    case KeyPress:
      if (input_.key) {
        // Index 0 is the key's unshifted symbol, so Backspace is recognised with Shift held too.
        const bool backspace = XLookupKeysym(&event.xkey, 0) == XK_BackSpace;
        input_.key(backspace ? std::string() : typed_text(event.xkey), backspace);
      }
      break;
    default:
      break;
  }
}

}  // namespace framework::main_window

/*
 * Shows converted video, a toolbar and overlays in one X window and turns X events into callbacks.
 * A picture enters through draw_video, which fills an image of the ring without making X calls;
 * present_video later picks the newest ready image, puts it on the window and paints the overlays
 * over it again. pump is the other path: it drains events, renews images whose size is out of date
 * and redraws the whole window if dirty_ is set. Both threads meet only in the slot states under
 * slots_mutex_ and in the atomic area size. Each event is offered to the input method before
 * handle sees it.
 */
#include "platform/mac/viewer_window/viewer_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <cairo-xlib.h>
#include <libyuv.h>
#include <pango/pangocairo.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/base/utf8.hpp"

namespace mac::viewer_window {
namespace {

// Drawing an open list and finding the clicked row both use this height, so the two agree.
constexpr double kItemHeight = 24;
constexpr int kDesignWidth = 1080;  // control x positions are laid out for this width

// Draws one line of text, cut with an ellipsis at the width of r and centred vertically by its
// measured height. grey runs from 0, black, to 1, white.
void draw_text(cairo_t* cr, const std::string& text, Rect r, bool centred, double grey) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("WenQuanYi Micro Hei 11");
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  pango_layout_set_width(layout, static_cast<int>(r.w * PANGO_SCALE));
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_alignment(layout, centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(layout, &tw, &th);
  cairo_set_source_rgb(cr, grey, grey, grey);
  cairo_move_to(cr, r.x, r.y + (r.h - th) / 2);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
}

void fill(cairo_t* cr, Rect r, double red, double green, double blue, double alpha = 1) {
  cairo_set_source_rgba(cr, red, green, blue, alpha);
  cairo_rectangle(cr, r.x, r.y, r.w, r.h);
  cairo_fill(cr);
}

// A focus request that loses a race with the window's unmapping must not end the process,
// which Xlib's default handler would do.
int ignore_error(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

// One image of the video ring. `state` and `server_busy` are guarded by slots_mutex_; the image
// belongs to whoever moved the slot out of kFree (the drawing thread while kWriting).
struct ViewerWindow::Slot {
  // The usual round is kFree, kWriting, kReady, kShown and back to kFree. A ready image that is
  // not shown in time goes back to kWriting to be overwritten, or to kFree when a newer one is
  // finished.
  enum class State { kFree, kWriting, kReady, kShown };
  Display* display = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool uses_shm = false;
  int width = 0, height = 0;  // the image: the picture area's size when made
  State state = State::kFree;
  bool server_busy = false;  // a shared-memory put the server has not finished reading
  // Rises with each finished picture; present_video shows the ready image with the highest value.
  std::uint64_t sequence = 0;
  Rect picture;                      // where the fitted picture goes, in window pixels
  std::vector<std::uint8_t> scaled;  // the fitted picture in NV12, before conversion

  // Tries a shared-memory image first and undoes each step that succeeded if a later one fails, so
  // that the plain image below starts from nothing.
  Slot(Display* d, int w, int h, bool shm_ok) : display(d), width(w), height(h) {
    const int screen = DefaultScreen(d);
    if (shm_ok) {
      image = XShmCreateImage(d, DefaultVisual(d, screen),
                              static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, nullptr,
                              &shm, static_cast<unsigned>(w), static_cast<unsigned>(h));
      if (image != nullptr) {
        // Sized by the image's own row stride, which may be wider than the visible pixels.
        shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * h,
                           IPC_CREAT | 0600);
        shm.shmaddr = shm.shmid < 0 ? nullptr : static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        if (shm.shmaddr != nullptr && shm.shmaddr != reinterpret_cast<char*>(-1)) {
          image->data = shm.shmaddr;
          shm.readOnly = True;
          uses_shm = XShmAttach(d, &shm) != 0;
          // Waits until the server has handled the attach, before the segment is marked for
          // removal below.
          XSync(d, False);
        }
        if (shm.shmid >= 0) {
          shmctl(shm.shmid, IPC_RMID, nullptr);  // freed once both sides detach
        }
        if (!uses_shm) {
          if (shm.shmaddr != nullptr && shm.shmaddr != reinterpret_cast<char*>(-1)) {
            shmdt(shm.shmaddr);
          }
          // The pixels were the segment, not heap memory, so the image must let go of them before
          // it is destroyed.
          image->data = nullptr;
          XDestroyImage(image);
          image = nullptr;
        }
      }
    }
    if (image == nullptr) {
      // No MIT-SHM (a remote server): a plain image, copied into each put request.
      image = XCreateImage(d, DefaultVisual(d, screen),
                           static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, 0, nullptr,
                           static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
      if (image != nullptr) {
        image->data =
            static_cast<char*>(std::calloc(static_cast<std::size_t>(image->bytes_per_line) * h, 1));
      }
    }
  }
  ~Slot() {
    if (image == nullptr) {
      return;
    }
    if (uses_shm) {
      XShmDetach(display, &shm);
      // The server has to be done with the segment's detach before this side unmaps it and the
      // image goes.
      XSync(display, False);
      shmdt(shm.shmaddr);
      image->data = nullptr;
    }
    XDestroyImage(image);  // frees a plain image's data too
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

std::unique_ptr<ViewerWindow> ViewerWindow::create(const std::string& title, int width, int height,
                                                   const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) {
    return nullptr;
  }
  // The handler applies to the whole process, not just to this connection.
  XSetErrorHandler(ignore_error);
  int screen = DefaultScreen(display);
  ::Window window =
      XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, 0, BlackPixel(display, screen));
  // Titles are UTF-8: set the EWMH name as well as the legacy one.
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  XChangeProperty(display, window, net_name, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  XStoreName(display, window, title.c_str());
  // Leaves at least 360 pixels of picture below the toolbar: 360 + 44 gives a minimum height of
  // 404. Window managers may treat it as a mere hint.
  XSizeHints hints{};
  hints.flags = PMinSize;
  hints.min_width = 760;
  hints.min_height = 360 + static_cast<int>(kToolbarHeight);
  XSetWMNormalHints(display, window, &hints);
  // From here on the object owns the connection and the window, and its destructor releases both.
  std::unique_ptr<ViewerWindow> self(new ViewerWindow(display, window, width, height));
  ViewerWindow* raw = self.get();
  // callbacks_ is read at each call because the owner sets it only after create has returned. The
  // raw pointer is good for as long as the input method lives, since the window owns it.
  self->input_method_ = InputMethod::open(display, window, [raw](const Composition& c) {
    if (raw->callbacks_.composition) {
      raw->callbacks_.composition(c);
    }
  });
  // Has to follow the opening of the input method, whose own event mask is merged in here.
  XSelectInput(display, window,
               ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                   PointerMotionMask | FocusChangeMask | StructureNotifyMask |
                   (self->input_method_ ? self->input_method_->event_mask() : 0));
  // With this protocol a close request arrives as a ClientMessage; without it the window manager
  // would simply cut the connection.
  Atom protocols = self->delete_atom_;
  XSetWMProtocols(display, window, &protocols, 1);
  self->gc_ = XCreateGC(display, window, 0, nullptr);
  XSetForeground(display, static_cast<GC>(self->gc_), BlackPixel(display, screen));
  // A value of 0 or more also tells prepare_slots to try shared memory.
  if (XShmQueryExtension(display)) {
    self->shm_event_ = XShmGetEventBase(display) + ShmCompletion;
  }
  // Mapping is only requested here; mapped_ turns true when MapNotify is handled.
  XMapRaised(display, window);
  XFlush(display);
  return self;
}

ViewerWindow::ViewerWindow(Display* display, unsigned long window, int width, int height)
    : display_(display),
      window_(window),
      delete_atom_(XInternAtom(display, "WM_DELETE_WINDOW", False)),
      width_(width),
      height_(height) {
  // No images are made yet, as shm_event_ is still unknown. Until the first pump or present_video
  // makes them, draw_video returns false.
  area_w_ = width;
  area_h_ = std::max(0, height - static_cast<int>(kToolbarHeight));
}

// No draw_video may still be running: it writes to its image without holding the lock. Everything
// that uses the connection is released before XCloseDisplay.
ViewerWindow::~ViewerWindow() {
  if (surface_ != nullptr) {
    // cairo keeps per-display state until its device is finished; do so before the display
    // connection goes away.
    cairo_device_t* device = cairo_device_reference(cairo_surface_get_device(surface_));
    cairo_surface_destroy(surface_);
    cairo_device_finish(device);
    cairo_device_destroy(device);
  }
  // Its context and connection belong to this display, so it goes first.
  input_method_.reset();
  {
    std::lock_guard lock(slots_mutex_);
    for (auto& slot : slots_) {
      slot.reset();
    }
  }
  if (gc_ != nullptr) {
    XFreeGC(display_, static_cast<GC>(gc_));
  }
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

void ViewerWindow::add_control(Control control) {
  controls_.push_back(std::move(control));
  dirty_ = true;
}

// Returns null for an unknown tag. The pointer leads into controls_, so a later add_control may
// invalidate it.
Control* ViewerWindow::control(int tag) {
  for (auto& c : controls_) {
    if (c.tag == tag) {
      dirty_ = true;  // the caller may change it
      return &c;
    }
  }
  return nullptr;
}

void ViewerWindow::set_status(std::string text) {
  status_ = std::move(text);
  dirty_ = true;
}

void ViewerWindow::set_banner(std::string text, bool visible) {
  banner_ = std::move(text);
  banner_visible_ = visible;
  dirty_ = true;
}

// Claims an image under the lock, converts without it, then publishes the result under the lock
// again. The area size is read once, so the image choice and the fitting agree even if the window
// is resized meanwhile.
bool ViewerWindow::draw_video(const mac::vt::PixelBuffer& picture) {
  const int aw = area_w_.load();
  const int ah = area_h_.load();
  if (aw < 2 || ah < 2 || picture.width < 2 || picture.height < 2) {
    return false;
  }
  Slot* slot = nullptr;
  {
    std::lock_guard lock(slots_mutex_);
    // A free image of the right size; else the newest one not yet shown is overwritten.
    for (auto& s : slots_) {
      if (s && s->state == Slot::State::kFree && !s->server_busy && s->width == aw &&
          s->height == ah) {
        slot = s.get();
        break;
      }
    }
    // A ready image cannot be in use by the server, since it was free and not busy when it was
    // claimed.
    for (auto& s : slots_) {
      if (slot == nullptr && s && s->state == Slot::State::kReady && s->width == aw &&
          s->height == ah) {
        slot = s.get();
      }
    }
    if (slot == nullptr || slot->image == nullptr) {
      return false;
    }
    // This claim keeps the other users of the ring away from the image while the lock is released
    // for the slow conversion.
    slot->state = Slot::State::kWriting;
  }
  const double scale = std::min(aw / double(picture.width), ah / double(picture.height));
  // Sizes are rounded and then made even, because NV12 stores one chroma sample for every 2 by 2
  // pixels. A 1920x1080 picture in a 1080x676 area has scale 0.5625, giving 1080 by 608.
  const int fw = std::clamp(static_cast<int>(picture.width * scale + 0.5) & ~1, 2, aw & ~1);
  const int fh = std::clamp(static_cast<int>(picture.height * scale + 0.5) & ~1, 2, ah & ~1);
  auto* out = reinterpret_cast<std::uint8_t*>(slot->image->data);
  const int out_stride = slot->image->bytes_per_line;
  const int pw = static_cast<int>(picture.width);
  const int ph = static_cast<int>(picture.height);
  if (fw == pw && fh == ph) {
    libyuv::NV12ToARGB(picture.luma.data(), pw, picture.chroma.data(), pw, out, out_stride, fw, fh);
  } else {
    // A full luma plane plus half as much interleaved chroma: 1080 by 608 needs 984960 bytes, with
    // chroma starting at 656640. The buffer only grows, so later pictures reuse it.
    const std::size_t need = static_cast<std::size_t>(fw) * fh * 3 / 2;
    if (slot->scaled.size() < need) {
      slot->scaled.resize(need);
    }
    std::uint8_t* y = slot->scaled.data();
    std::uint8_t* uv = y + static_cast<std::size_t>(fw) * fh;
    libyuv::NV12Scale(picture.luma.data(), pw, picture.chroma.data(), pw, pw, ph, y, fw, uv, fw, fw,
                      fh, libyuv::kFilterBilinear);
    libyuv::NV12ToARGB(y, fw, uv, fw, out, out_stride, fw, fh);
  }
  std::lock_guard lock(slots_mutex_);
  for (auto& s : slots_) {
    // An older picture still waiting is superseded.
    if (s && s.get() != slot && s->state == Slot::State::kReady) {
      s->state = Slot::State::kFree;
    }
  }
  // Centres the picture below the toolbar: 608 rows in an area of 676 leave 34 above, so y is 44 +
  // 34 = 78.
  slot->picture = {(aw - fw) / 2.0, kToolbarHeight + (ah - fh) / 2.0, double(fw), double(fh)};
  slot->sequence = ++next_sequence_;
  slot->state = Slot::State::kReady;
  return true;
}

// Makes missing images and replaces those of the wrong size. It runs on the main thread because a
// Slot makes X calls when created and destroyed.
void ViewerWindow::prepare_slots() {
  const int aw = area_w_.load();
  const int ah = area_h_.load();
  std::lock_guard lock(slots_mutex_);
  for (auto& s : slots_) {
    // An image being written, waiting or on the window is left alone and replaced on a later call,
    // once it is free. This also keeps shown_ from dangling.
    const bool idle = !s || (s->state == Slot::State::kFree && !s->server_busy);
    if (idle && (!s || s->width != aw || s->height != ah) && aw >= 2 && ah >= 2) {
      s = std::make_unique<Slot>(display_, aw, ah, shm_event_ >= 0);
    }
  }
}

// Puts one image on the window. The caller must not hold slots_mutex_, which is locked here and is
// not recursive.
void ViewerWindow::put(Slot& slot) {
  const Rect& r = slot.picture;
  const auto x = static_cast<int>(r.x);
  const auto y = static_cast<int>(r.y);
  const auto w = static_cast<unsigned>(r.w);
  const auto h = static_cast<unsigned>(r.h);
  auto* gc = static_cast<GC>(gc_);
  // The black bars around the picture, then the picture.
  const int aw = width_;
  const int bottom = height_;
  const int top = static_cast<int>(kToolbarHeight);
  // Above, below, left and right of the picture. In a 1080x720 window with the picture at y 78 and
  // 608 high, the upper bar covers 44 to 78 and the lower one 686 to 720. The max calls stop a
  // negative size from wrapping to a huge unsigned one if the window has shrunk.
  XRectangle bars[4] = {
      {0, static_cast<short>(top), static_cast<unsigned short>(aw),
       static_cast<unsigned short>(std::max(0, y - top))},
      {0, static_cast<short>(y + static_cast<int>(h)), static_cast<unsigned short>(aw),
       static_cast<unsigned short>(std::max(0, bottom - y - static_cast<int>(h)))},
      {0, static_cast<short>(y), static_cast<unsigned short>(std::max(0, x)),
       static_cast<unsigned short>(h)},
      {static_cast<short>(x + static_cast<int>(w)), static_cast<short>(y),
       static_cast<unsigned short>(std::max(0, aw - x - static_cast<int>(w))),
       static_cast<unsigned short>(h)},
  };
  XFillRectangles(display_, window_, gc, bars, 4);
  if (slot.uses_shm) {
    // The final True asks for the completion event with which handle clears server_busy.
    XShmPutImage(display_, window_, gc, slot.image, 0, 0, x, y, w, h, True);
    std::lock_guard lock(slots_mutex_);
    // Setting this after the put is early enough: completion events are handled on this same
    // thread, and draw_video does not take an image in kShown.
    slot.server_busy = true;
  } else {
    XPutImage(display_, window_, gc, slot.image, 0, 0, x, y, w, h);
  }
}

// Leaves the window as it is when no new picture is ready.
void ViewerWindow::present_video() {
  // Completion events free images and size changes set the new area, so both are handled before
  // the ring is examined.
  drain_events();
  prepare_slots();
  Slot* next = nullptr;
  {
    std::lock_guard lock(slots_mutex_);
    for (auto& s : slots_) {
      if (s && s->state == Slot::State::kReady &&
          (next == nullptr || s->sequence > next->sequence)) {
        next = s.get();
      }
    }
    if (next == nullptr) {
      return;
    }
    // The replaced image returns to the ring, but draw_video still skips it while server_busy is
    // set.
    if (shown_ != nullptr && shown_ != next) {
      shown_->state = Slot::State::kFree;
    }
    next->state = Slot::State::kShown;
    shown_ = next;
  }
  put(*next);
  ++presented_video_;
  // The put has just painted over them, so they are drawn again on top.
  if (banner_visible_ || open_menu_) {
    if (cairo_t* cr = begin_cairo()) {
      draw_overlays(cr);
      end_cairo(cr);
    }
  }
  XFlush(display_);
}

// XPending also flushes requests not yet sent. Callbacks to the owner run from inside this loop.
void ViewerWindow::drain_events() {
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (!taken_by_input_method(event)) {
      handle(event);
    }
  }
}

// Before the window is mapped the wish is only remembered, and the MapNotify case carries it out.
void ViewerWindow::raise_and_focus() {
  if (!mapped_) {
    focus_when_mapped_ = true;  // focusing an unmapped window is an error
    return;
  }
  XRaiseWindow(display_, window_);
  XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
  XFlush(display_);
}

// Asks the window manager by a message to the root window, as EWMH prescribes. Nothing changes
// here; the new size arrives later as a ConfigureNotify.
void ViewerWindow::toggle_full_screen() {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window_;
  e.xclient.message_type = XInternAtom(display_, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // _NET_WM_STATE_TOGGLE
  e.xclient.data.l[1] = static_cast<long>(XInternAtom(display_, "_NET_WM_STATE_FULLSCREEN", False));
  XSendEvent(display_, DefaultRootWindow(display_), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(display_);
}

// Shifts an anchored control by the difference from the design width: at 1280 pixels it moves 200
// to the right, at 980 it moves 100 to the left. Drawing and hit testing both go through here.
Rect ViewerWindow::frame_of(const Control& c) const {
  Rect r = c.frame;
  if (c.right_anchored) {
    r.x += width_ - kDesignWidth;
  }
  return r;
}

// Events come first, so that all the changes they cause share one redraw.
void ViewerWindow::pump() {
  drain_events();
  prepare_slots();
  if (dirty_) {
    redraw();
  }
}

void ViewerWindow::handle(XEvent& event) {
  // The event number is assigned at run time, so it cannot be a case of the switch.
  if (shm_event_ >= 0 && event.type == shm_event_) {
    const auto& done = reinterpret_cast<const XShmCompletionEvent&>(event);
    std::lock_guard lock(slots_mutex_);
    for (auto& s : slots_) {
      if (s && s->uses_shm && s->shm.shmseg == done.shmseg) {
        s->server_busy = false;
      }
    }
    return;
  }
  switch (event.type) {
    case Expose:
      dirty_ = true;
      break;
    case MapNotify:
      // Set before raise_and_focus, which would otherwise just postpone the request again.
      mapped_ = true;
      dirty_ = true;
      if (std::exchange(focus_when_mapped_, false)) {
        raise_and_focus();
      }
      break;
    case ConfigureNotify:
      // A move without a change of size also sends this event and needs no new images.
      if (event.xconfigure.width != width_ || event.xconfigure.height != height_) {
        width_ = event.xconfigure.width;
        height_ = event.xconfigure.height;
        area_w_ = width_;
        area_h_ = std::max(0, height_ - static_cast<int>(kToolbarHeight));
        dirty_ = true;
        // Done before the callback, so that an owner who draws its picture again at once finds
        // images that fit.
        prepare_slots();  // images of the new size, for the picture drawn again below
        if (callbacks_.picture_area_resized) {
          callbacks_.picture_area_resized();
        }
      }
      break;
    // The window does not close by itself; the owner decides what follows.
    case ClientMessage:
      if (static_cast<Atom>(event.xclient.data.l[0]) == static_cast<Atom>(delete_atom_) &&
          callbacks_.close_requested) {
        callbacks_.close_requested();
      }
      break;
    case FocusIn:
    case FocusOut:
      // The input method hears of each focus change, while the owner is spared those caused by
      // keyboard grabs.
      if (input_method_) {
        input_method_->focus(event.type == FocusIn);
      }
      if (event.xfocus.mode == NotifyNormal && callbacks_.focus) {
        callbacks_.focus(event.type == FocusIn);
      }
      break;
    case KeyPress:
    case KeyRelease:
      if (callbacks_.key) {
        callbacks_.key(key_input(event));
      }
      break;
    case ButtonPress:
      // The toolbar and an open menu keep the press to themselves, whatever the button, but only
      // the left one acts. Other presses fall through and are reported like releases.
      if (event.xbutton.y < kToolbarHeight || open_menu_) {
        if (event.xbutton.button == Button1) {
          click(event.xbutton.x, event.xbutton.y);
        }
        break;
      }
      [[fallthrough]];
    case ButtonRelease:
      if (event.xbutton.y >= kToolbarHeight && callbacks_.button) {
        ButtonInput input{event.xbutton.button, event.type == ButtonPress, event.xbutton.state};
        // Picture coordinates start below the toolbar, so window row 100 is reported as 56.
        callbacks_.button(input, event.xbutton.x, event.xbutton.y - kToolbarHeight);
      }
      break;
    case MotionNotify:
      // Motion is reported over the toolbar too, with a negative y: window row 10 becomes -34.
      if (callbacks_.motion) {
        callbacks_.motion(MotionInput{event.xmotion.state}, event.xmotion.x,
                          event.xmotion.y - kToolbarHeight);
      }
      break;
    default:
      break;
  }
}

// True means the event is used up and must not reach handle.
bool ViewerWindow::taken_by_input_method(XEvent& event) {
  if (!input_method_) {
    return false;
  }
  if (event.type == KeyPress || event.type == KeyRelease) {
    // Keys the viewer may not send, and Control or Command combinations, never reach the input
    // method: they must not be composed, nor taken from the remote.
    const bool combination = (event.xkey.state & (ControlMask | Mod4Mask)) != 0;
    const bool allowed = !callbacks_.text_input_allowed || callbacks_.text_input_allowed();
    if (combination || !allowed) {
      return false;
    }
  }
  // Every other event too: the input method's own protocol runs through the filter.
  return input_method_->filter(event);
}

KeyInput ViewerWindow::key_input(XEvent& event) {
  KeyInput key;
  // Index 0 ignores Shift: Shift and A give the symbol for a small a, while the text holds the
  // capital.
  key.keysym = XLookupKeysym(&event.xkey, 0);
  key.down = event.type == KeyPress;
  key.state = event.xkey.state;
  // Releases take the path below even with an input method, whose lookup is defined for presses
  // only.
  if (input_method_ && key.down) {
    key.text = input_method_->lookup(event);
    return key;
  }
  char buffer[64];
  const int n = XLookupString(&event.xkey, buffer, sizeof buffer, nullptr, nullptr);
  for (int i = 0; i < n; ++i) {
    // The cast matters where char is signed: byte 0xE9 would turn negative and become a huge code
    // point. As 0xE9 it is encoded in two bytes.
    base::append_utf8(key.text, static_cast<unsigned char>(buffer[i]));  // Latin-1
  }
  return key;
}

// The owner's composition callback then runs with empty text, before this returns.
void ViewerWindow::discard_composition() {
  if (input_method_) {
    input_method_->reset();
  }
}

// With a menu open, a click chooses an item or just closes the menu, and never reaches a control
// underneath. Otherwise the first enabled control under the point takes it.
void ViewerWindow::click(double x, double y) {
  if (open_menu_) {
    Control* menu = control(*open_menu_);
    open_menu_.reset();
    if (menu == nullptr) {
      return;
    }
    Rect r = frame_of(*menu);
    // Item 0 of a pull-down is its title and is not listed, so rows start at item 1.
    int first = menu->kind == ControlKind::pull_down ? 1 : 0;
    // For a control ending at y 36, a click at 65 gives 29 / 24, which is row 1, or item 2 of a
    // pull-down. Casting rounds toward zero, so a click just above the list would also give row 0;
    // the test on y below rules that out.
    int row = static_cast<int>((y - (r.y + r.h)) / kItemHeight);
    if (x >= r.x && x < r.x + r.w && y >= r.y + r.h && row >= 0 &&
        first + row < static_cast<int>(menu->items.size())) {
      menu->selected = first + row;
      if (callbacks_.action) {
        callbacks_.action(menu->tag);
      }
    }
    return;
  }
  for (auto& c : controls_) {
    if (!c.enabled || !frame_of(c).contains(x, y)) {
      continue;
    }
    dirty_ = true;
    // Opening a menu reports no action; that waits until an item is chosen.
    if (c.kind == ControlKind::popup || c.kind == ControlKind::pull_down) {
      open_menu_ = c.tag;
      return;
    }
    if (c.kind == ControlKind::toggle) {
      // Flipped before the callback, which therefore sees the new state.
      c.on = !c.on;
    }
    if (callbacks_.action) {
      callbacks_.action(c.tag);
    }
    return;
  }
}

// Creates the surface on first use and keeps it. cairo does not notice that a window was resized,
// so later calls pass the current size.
cairo_t* ViewerWindow::begin_cairo() {
  if (surface_ == nullptr) {
    int screen = DefaultScreen(display_);
    surface_ = cairo_xlib_surface_create(display_, window_, DefaultVisual(display_, screen), width_,
                                         height_);
  } else {
    cairo_xlib_surface_set_size(surface_, width_, height_);
  }
  return cairo_create(surface_);
}

void ViewerWindow::end_cairo(cairo_t* cr) {
  cairo_destroy(cr);
  // Sends out what cairo still holds back, so that X calls made afterwards are drawn on top of it.
  cairo_surface_flush(surface_);
}

// What lies over the picture: the paused banner and an open pop-up's item list.
void ViewerWindow::draw_overlays(cairo_t* cr) {
  if (banner_visible_) {
    // Centred over the picture: in a window 1080 wide it starts at x 432, 16 pixels below the
    // toolbar.
    Rect b{(width_ - 216) / 2.0, kToolbarHeight + 16, 216, 32};
    fill(cr, b, 0.1, 0.1, 0.1, 0.94);
    draw_text(cr, banner_, {b.x + 8, b.y + 6, 200, 20}, true, 1.0);
  }
  if (open_menu_) {
    // Searches the list directly, as control() would set dirty_ and cause a full redraw at every
    // pump while a menu is open.
    for (const auto& c : controls_) {
      if (c.tag != *open_menu_) {
        continue;
      }
      Rect r = frame_of(c);
      std::size_t first = c.kind == ControlKind::pull_down ? 1 : 0;
      for (std::size_t i = first; i < c.items.size(); ++i) {
        // These rows must match the arithmetic in click, including the skipped title of a
        // pull-down.
        Rect item{r.x, r.y + r.h + double(i - first) * kItemHeight, r.w, kItemHeight};
        fill(cr, item, 1, 1, 1);
        draw_text(cr, c.items[i], {item.x + 6, item.y, item.w - 12, item.h}, false, 0.1);
      }
    }
  }
}

// The whole window: toolbar, the picture shown last (or black), and the overlays. Runs when
// controls change or the server asks; new pictures only go through present_video.
void ViewerWindow::redraw() {
  dirty_ = false;
  cairo_t* cr = begin_cairo();
  fill(cr, {0, 0, double(width_), kToolbarHeight}, 0.93, 0.93, 0.93);
  for (const auto& c : controls_) {
    Rect r = frame_of(c);
    double shade = c.on ? 0.7 : 1.0;
    fill(cr, r, shade, shade, shade);
    std::string title = c.title;
    // A pop-up shows its chosen item and falls back to its own title when the selection is out of
    // range, as the initial -1 is.
    if (c.kind == ControlKind::popup && c.selected >= 0 &&
        c.selected < static_cast<int>(c.items.size())) {
      title = c.items[static_cast<std::size_t>(c.selected)];
    }
    draw_text(cr, title, {r.x + 6, r.y, r.w - 12, r.h}, true, c.enabled ? 0.1 : 0.6);
  }
  // The line grows with the window and ends 174 pixels before the right edge: 506 wide at a window
  // width of 1080.
  draw_text(cr, status_, {400, 12, double(width_) - 574, 20}, false, 0.2);
  bool picture = false;
  {
    // An image made for another area size would sit in the wrong place, so after a resize the area
    // stays black until a picture of the new size is shown.
    std::lock_guard lock(slots_mutex_);
    picture =
        shown_ != nullptr && shown_->width == area_w_.load() && shown_->height == area_h_.load();
  }
  if (picture) {
    // put draws with plain X calls, so the toolbar drawing that cairo still holds has to go out
    // first to keep the order.
    cairo_surface_flush(surface_);
    put(*shown_);
  } else {
    fill(cr, {0, kToolbarHeight, double(width_), double(height_) - kToolbarHeight}, 0, 0, 0);
  }
  // Comes last, because the banner and the menu lie over the picture.
  draw_overlays(cr);
  end_cairo(cr);
  XFlush(display_);
}

}  // namespace mac::viewer_window

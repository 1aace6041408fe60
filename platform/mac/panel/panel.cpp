#include "platform/mac/panel/panel.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <poll.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/dispatch/queue.hpp"

namespace mac::panel {
namespace {

constexpr const char* kFontFamily = "WenQuanYi Micro Hei";
constexpr int kWatchSliceMs = 50;

struct Label {
  std::string text;
  Rect frame;
  Colour colour{0, 0, 0, 1};
  bool bold = false;
  double size = 13;
};

struct ButtonView {
  std::string title;
  Rect frame;
  std::function<void()> action;
};

bool inside(const Rect& r, double x, double y) {
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

void rounded_rect(cairo_t* cr, Rect r, double radius) {
  radius = std::min({radius, r.width / 2, r.height / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x + r.width - radius, r.y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, r.x + r.width - radius, r.y + r.height - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, r.x + radius, r.y + r.height - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, r.x + radius, r.y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void set_colour(cairo_t* cr, const Colour& c) {
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

class X11Panel : public Panel {
 public:
  X11Panel(Display* display, Rect frame, const std::string& title) : dpy_(display), frame_(frame) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(dpy_, DefaultScreen(dpy_));
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | Button1MotionMask;
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), static_cast<int>(frame.x),
                            static_cast<int>(frame.y), static_cast<unsigned>(frame.width),
                            static_cast<unsigned>(frame.height), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XStoreName(dpy_, window_, title.c_str());
    XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_NAME", False),
                    XInternAtom(dpy_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XClassHint hint{const_cast<char*>("quillmere-banner"), const_cast<char*>("quillmere-banner")};
    XSetClassHint(dpy_, window_, &hint);
    XFlush(dpy_);
    handle_ = std::make_shared<HandleBox>();
    handle_->self = this;
    watcher_ = std::thread([this, handle = handle_] { watch(handle); });
  }

  ~X11Panel() override {
    handle_->self = nullptr;
    handle_->stop.store(true);
    watcher_.join();
    // cairo keeps per-connection state until its device is finished.
    if (device_ != nullptr) {
      cairo_device_finish(device_);
      cairo_device_destroy(device_);
    }
    XDestroyWindow(dpy_, window_);
    XCloseDisplay(dpy_);
  }

  void set_layer_style(const LayerStyle& style) override {
    style_ = style;
    repaint();
  }
  int add_label(const std::string& text, Rect frame) override {
    labels_.push_back({text, frame});
    repaint();
    return static_cast<int>(labels_.size() - 1);
  }
  void set_label_text(int label, const std::string& text) override {
    labels_.at(static_cast<std::size_t>(label)).text = text;
    repaint();
  }
  void set_label_colour(int label, Colour colour) override {
    labels_.at(static_cast<std::size_t>(label)).colour = colour;
    repaint();
  }
  void set_label_font(int label, bool bold, double size) override {
    auto& l = labels_.at(static_cast<std::size_t>(label));
    l.bold = bold;
    l.size = size;
    repaint();
  }
  void add_button(const std::string& title, Rect frame, std::function<void()> action) override {
    buttons_.push_back({title, frame, std::move(action)});
    repaint();
  }
  void set_move_delegate(std::function<void(Rect)> delegate) override {
    delegate_ = std::move(delegate);
  }

  void set_origin(double x, double y) override {
    frame_.x = x;
    frame_.y = y;
    XMoveWindow(dpy_, window_, static_cast<int>(x), static_cast<int>(y));
    XFlush(dpy_);
  }
  Rect frame() const override { return frame_; }

  void order_front() override {
    XMapRaised(dpy_, window_);
    mapped_ = true;
    // Painted at once so what shows is known now; the first Expose paints it again.
    paint();
  }

  std::vector<std::string> drawn_texts() const override { return drawn_; }

  Image render() const override {
    const int w = static_cast<int>(frame_.width);
    const int h = static_cast<int>(frame_.height);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    std::vector<std::string> unused;
    draw(cr, unused);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    Image image{w, h, std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h)};
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < h; ++y) {
      std::memcpy(&image.pixels[static_cast<std::size_t>(y) * w], data + y * stride,
                  static_cast<std::size_t>(w) * 4);
    }
    cairo_surface_destroy(surface);
    return image;
  }

 private:
  struct HandleBox {
    X11Panel* self = nullptr;  // main thread only
    std::atomic<bool> stop{false};
    std::atomic<bool> pump_posted{false};
  };

  // Watcher thread: never handles events itself, only asks the main queue to.
  void watch(std::shared_ptr<HandleBox> handle) {
    const int fd = ConnectionNumber(dpy_);
    while (!handle->stop.load()) {
      if (!handle->pump_posted.load() && XEventsQueued(dpy_, QueuedAfterReading) > 0) {
        handle->pump_posted.store(true);
        dispatch::main_queue().async([handle] {
          handle->pump_posted.store(false);
          if (handle->self != nullptr) {
            handle->self->pump();
          }
        });
      }
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, kWatchSliceMs);
    }
  }

  void pump() {
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      handle_event(e);
      if (handle_->self == nullptr) {
        return;
      }
    }
  }

  void handle_event(const XEvent& e) {
    switch (e.type) {
      case Expose:
        if (e.xexpose.count == 0) {
          paint();
        }
        break;
      case ButtonPress:
        press(e.xbutton);
        break;
      case MotionNotify:
        if (dragging_) {
          drag_to(e.xmotion.x_root, e.xmotion.y_root);
        }
        break;
      case ButtonRelease:
        release(e.xbutton);
        break;
      default:
        break;
    }
  }

  void press(const XButtonEvent& b) {
    if (b.button != Button1) {
      return;
    }
    pressed_ = -1;
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
      if (inside(buttons_[i].frame, b.x, b.y)) {
        pressed_ = static_cast<int>(i);
      }
    }
    dragging_ = pressed_ < 0;
    grab_x_ = b.x_root - frame_.x;
    grab_y_ = b.y_root - frame_.y;
  }

  void drag_to(int root_x, int root_y) {
    set_origin(root_x - grab_x_, root_y - grab_y_);
    if (delegate_) {
      delegate_(frame_);
    }
  }

  void release(const XButtonEvent& b) {
    if (b.button != Button1) {
      return;
    }
    dragging_ = false;
    const int pressed = std::exchange(pressed_, -1);
    if (pressed >= 0 && inside(buttons_[static_cast<std::size_t>(pressed)].frame, b.x, b.y)) {
      // Copied: the action may close this panel.
      auto action = buttons_[static_cast<std::size_t>(pressed)].action;
      if (action) {
        action();
      }
    }
  }

  void repaint() {
    if (mapped_) {
      paint();
    }
  }

  void paint() {
    cairo_surface_t* surface =
        cairo_xlib_surface_create(dpy_, window_, DefaultVisual(dpy_, DefaultScreen(dpy_)),
                                  static_cast<int>(frame_.width), static_cast<int>(frame_.height));
    if (device_ == nullptr) {
      device_ = cairo_device_reference(cairo_surface_get_device(surface));
    }
    cairo_t* cr = cairo_create(surface);
    drawn_.clear();
    draw(cr, drawn_);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    XFlush(dpy_);
  }

  void draw(cairo_t* cr, std::vector<std::string>& texts) const {
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    const double inset = style_.border_width / 2;
    const Rect outline{inset, inset, frame_.width - 2 * inset, frame_.height - 2 * inset};
    rounded_rect(cr, outline, style_.corner_radius);
    set_colour(cr, style_.background);
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, style_.border_width);
    set_colour(cr, style_.border);
    if (style_.border_width > 0) {
      cairo_stroke(cr);
    }
    cairo_new_path(cr);
    for (const auto& label : labels_) {
      draw_text(cr, label.text, label.frame, label.colour, label.bold, label.size, false);
      texts.push_back(label.text);
    }
    for (const auto& button : buttons_) {
      rounded_rect(cr, button.frame, 6);
      cairo_set_source_rgba(cr, 0.36, 0.36, 0.39, 1);
      cairo_fill(cr);
      draw_text(cr, button.title, button.frame, {1, 1, 1, 1}, false, 13, true);
      texts.push_back(button.title);
    }
  }

  static void draw_text(cairo_t* cr, const std::string& text, Rect frame, Colour colour, bool bold,
                        double size, bool centred) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, kFontFamily);
    pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, text.c_str(), -1);
    pango_layout_set_width(layout, static_cast<int>(frame.width * PANGO_SCALE));
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_alignment(layout, centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    set_colour(cr, colour);
    cairo_move_to(cr, frame.x, frame.y + (frame.height - h) / 2);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
  }

  Display* dpy_;
  cairo_device_t* device_ = nullptr;
  Window window_ = 0;
  Rect frame_;
  LayerStyle style_;
  std::vector<Label> labels_;
  std::vector<ButtonView> buttons_;
  std::function<void(Rect)> delegate_;
  std::vector<std::string> drawn_;
  bool mapped_ = false;
  bool dragging_ = false;
  int pressed_ = -1;
  double grab_x_ = 0, grab_y_ = 0;
  std::shared_ptr<HandleBox> handle_;
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<Panel> Panel::create(const std::string& display_name, Rect frame,
                                     const std::string& title) {
  if (frame.width < 1 || frame.height < 1) {
    return nullptr;
  }
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (display == nullptr) {
    return nullptr;
  }
  return std::make_unique<X11Panel>(display, frame, title);
}

}  // namespace mac::panel

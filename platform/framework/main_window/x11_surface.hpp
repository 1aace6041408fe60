#pragma once
// The main window on an X server: a top-level window that shows pictures drawn elsewhere and
// reports input. Main thread only, apart from a watcher thread that never calls Xlib: it waits
// for the connection to become readable and asks the main queue to read.

#include <functional>
#include <memory>
#include <string>

#include "platform/framework/main_window/window_style.hpp"
#include "platform/mac/appkit/bitmap.hpp"

struct _XDisplay;
struct _cairo_surface;
union _XEvent;

namespace framework::main_window {

// Positions are in points of the window's content, origin at the top left.
struct SurfaceInput {
  std::function<void(double x, double y, bool down)> left_button;
  std::function<void(double x, double y, double dx, double dy)> wheel;  // points to scroll
  std::function<void(const std::string& typed, bool backspace)> key;
  std::function<void(double width, double height)> resized;
  std::function<void()> exposed;  // the picture must be drawn again
  std::function<void()> close_requested;
};

class X11Surface {
 public:
  // Connects to $DISPLAY and maps a window of the style's size and title. Null when no X
  // server can be reached.
  static std::unique_ptr<X11Surface> open(const WindowStyle& style, SurfaceInput input);
  ~X11Surface();
  X11Surface(const X11Surface&) = delete;
  X11Surface& operator=(const X11Surface&) = delete;

  void set_title(const std::string& title);
  // Paints `picture` at the top left of the window (device pixels = points).
  void present(const appkit::Bitmap& picture);
  bool mapped() const { return mapped_; }
  // The X server's screen size, in pixels.
  double screen_width() const;
  double screen_height() const;

 private:
  struct Watch;
  X11Surface() = default;
  void pump();
  void drain_queued();
  void handle(const union _XEvent& event);

  struct _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
  unsigned long delete_atom_ = 0;
  struct _cairo_surface* cairo_ = nullptr;  // on the window, made on the first present
  int width_ = 0;
  int height_ = 0;
  bool mapped_ = false;
  SurfaceInput input_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace framework::main_window

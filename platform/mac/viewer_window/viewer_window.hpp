#pragma once
// A real X11 top-level window standing in for the viewer's native window: a toolbar of buttons
// and pop-up menus, a status line and a centred banner drawn with cairo and pango, and an
// aspect-fitted video picture. X input becomes plain callbacks; the caller turns them into
// remote input.
//
// Video goes through a small ring of shared-memory images (MIT-SHM, plain images where the
// server lacks it) sized to the picture area: any thread scales and converts a picture into a
// free image (draw_video), and the main thread only puts the newest one on the window
// (present_video). Nothing is allocated per picture.
//
// Main thread only, but for draw_video. `pump` reads pending X events; the owner calls it from
// its main loop.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/mac/video_toolbox/pixel_buffer.hpp"
#include "platform/mac/viewer_window/input_method.hpp"

struct _XDisplay;
union _XEvent;
struct _cairo_surface;
struct _cairo;

namespace mac::viewer_window {

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;  // top-left origin, in pixels
  bool contains(double px, double py) const {
    return px >= x && py >= y && px < x + w && py < y + h;
  }
};

enum class ControlKind { button, toggle, popup, pull_down };

struct Control {
  int tag = 0;
  ControlKind kind = ControlKind::button;
  std::string title;
  Rect frame;
  bool right_anchored = false;  // keeps its distance to the right edge
  bool enabled = true;
  bool on = false;                 // toggles
  std::vector<std::string> items;  // pop-ups; a pull-down's first item is its title
  int selected = -1;
};

// Input as the window saw it. `state` holds the X modifier and button masks from before the
// event; `keysym` is the key's unshifted symbol and `text` what it types in UTF-8. With an input
// method, composed text arrives committed, as a press with no key symbol and the whole text.
struct ButtonInput {
  unsigned button = 0;  // X button number: 1 left, 2 middle, 3 right, 4 to 7 wheel
  bool down = false;
  unsigned state = 0;
};
struct MotionInput {
  unsigned state = 0;
};
struct KeyInput {
  unsigned long keysym = 0;
  bool down = false;
  unsigned state = 0;
  std::string text;
};

inline constexpr unsigned kShiftMask = 1, kLockMask = 2, kControlMask = 4, kMod1Mask = 8,
                          kMod4Mask = 64, kButton1Mask = 256, kButton2Mask = 512,
                          kButton3Mask = 1024;

// What the window reports. Positions are in picture-area coordinates (below the toolbar).
struct Callbacks {
  std::function<void(int tag)> action;
  std::function<void(const ButtonInput&, double x, double y)> button;
  std::function<void(const MotionInput&, double x, double y)> motion;
  std::function<void(const KeyInput&)> key;
  std::function<void(bool focused)> focus;
  std::function<void()> close_requested;
  // The picture area changed size: the owner draws its latest picture again.
  std::function<void()> picture_area_resized;
  // The input method's composition changed (empty text: it ended).
  std::function<void(const Composition&)> composition;
  // Whether key presses may go to the input method now; without it they always may.
  std::function<bool()> text_input_allowed;
};

class ViewerWindow {
 public:
  static constexpr double kToolbarHeight = 44;

  // Connects to $DISPLAY (or `display_name`) and maps a window of the given content size.
  // Null when no X server can be reached.
  static std::unique_ptr<ViewerWindow> create(const std::string& title, int width, int height,
                                              const char* display_name = nullptr);
  ~ViewerWindow();

  void add_control(Control control);
  Control* control(int tag);
  void set_status(std::string text);
  void set_banner(std::string text, bool visible);
  bool banner_visible() const { return banner_visible_; }
  const std::string& status() const { return status_; }
  // Scales and converts `picture` into a free image for the picture area. Any thread. False
  // when no image is free (the main thread is behind; the picture is dropped) or the area is
  // empty; true when present_video has something new to show.
  bool draw_video(const mac::vt::PixelBuffer& picture);
  // Puts the newest drawn picture on the window. Main thread.
  void present_video();
  // Pictures put on the window so far.
  std::uint64_t presented_video() const { return presented_video_; }
  void set_callbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }
  // Drops what the input method is composing, without committing it.
  void discard_composition();
  bool has_input_method() const { return input_method_ != nullptr; }

  // Size of the picture area (the content below the toolbar).
  double area_width() const { return width_; }
  double area_height() const { return height_ - kToolbarHeight; }

  // Raises the window and gives it the keyboard focus (once it is mapped).
  void raise_and_focus();
  bool mapped() const { return mapped_; }
  void toggle_full_screen();
  // Handles every pending X event and redraws when something changed.
  void pump();
  void redraw();
  struct _XDisplay* display() const {
    return display_;
  }
  unsigned long id() const { return window_; }

 private:
  ViewerWindow(struct _XDisplay* display, unsigned long window, int width, int height);
  void handle(union _XEvent& event);
  bool taken_by_input_method(union _XEvent& event);
  KeyInput key_input(union _XEvent& event);
  void click(double x, double y);
  Rect frame_of(const Control& control) const;
  struct Slot;
  void drain_events();
  void prepare_slots();
  void put(Slot& slot);
  void draw_overlays(struct _cairo* cr);
  struct _cairo* begin_cairo();
  void end_cairo(struct _cairo* cr);

  struct _XDisplay* display_;
  unsigned long window_;
  unsigned long delete_atom_;
  int width_, height_;
  std::vector<Control> controls_;
  std::string status_;
  std::string banner_;
  bool banner_visible_ = false;
  void* gc_ = nullptr;  // X graphics context for puts and fills
  int shm_event_ = -1;  // ShmCompletion event type, -1 without MIT-SHM
  // Picture-area size as the decoding thread reads it; written by the main thread.
  std::atomic<int> area_w_{0}, area_h_{0};
  std::mutex slots_mutex_;  // guards the state fields of slots_ and next_sequence_
  std::array<std::unique_ptr<Slot>, 3> slots_;
  std::uint64_t next_sequence_ = 0;
  Slot* shown_ = nullptr;  // main thread: the slot on the window
  std::uint64_t presented_video_ = 0;
  Callbacks callbacks_;
  std::unique_ptr<InputMethod> input_method_;  // null without one: keys are read directly
  std::optional<int> open_menu_;               // tag of the pop-up whose item list is showing
  ::_cairo_surface* surface_ = nullptr;        // drawing target, made on the first redraw
  bool dirty_ = true;
  bool mapped_ = false;
  bool focus_when_mapped_ = false;
};

}  // namespace mac::viewer_window

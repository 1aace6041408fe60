#pragma once
// Turns local mouse, wheel, key and text input on the viewer window into remote input events
// for the viewer handler. Pointer positions become fractions 0..1 of the remote picture, which
// is shown aspect-fitted and centred; keys are sent as macOS virtual key codes with the event
// modifier flags (low 16 bits cleared); keys that produce text are sent as text.
//
// With an input method, the window reports its composition as marked text, which stays local;
// only the committed text is sent.
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/mac/viewer_window/viewer_window.hpp"
#include "src/remote_desktop/viewer/handler/viewer_handler.hpp"

namespace quillmere::remote_desktop::viewer::input_macos {

// The class name the view is known by; kept for diagnostics, no runtime registers it here.
inline constexpr const char* kClassName = "QLMRemoteDesktopInputView";

inline constexpr std::uint32_t kShift = 0x20000, kControl = 0x40000, kOption = 0x80000,
                               kCommand = 0x100000, kCapsLock = 0x10000;

// macOS virtual key code of an X keysym; nullopt for keys the remote has no code for.
std::optional<std::uint16_t> mac_keycode(unsigned long keysym);
// Modifier flags of an X modifier state.
std::uint32_t mac_modifiers(unsigned int state);

class InputView {
 public:
  explicit InputView(std::shared_ptr<ViewerHandler> handler);

  void set_picture_size(std::uint32_t width, std::uint32_t height);
  std::pair<std::uint32_t, std::uint32_t> picture_size() const { return {width_, height_}; }

  // (x, y) in view pixels with the origin top left, view size w × h. Nullopt without a picture,
  // for an empty view, or outside the picture unless `clamp`.
  std::optional<std::pair<float, float>> position(double x, double y, double w, double h,
                                                  bool clamp);

  void button(const mac::viewer_window::ButtonInput& event, double x, double y, double w, double h);
  void motion(const mac::viewer_window::MotionInput& event, double x, double y, double w, double h);
  void key(const mac::viewer_window::KeyInput& event);
  // The input method's composition; empty text unmarks.
  void set_marked_text(const mac::viewer_window::Composition& composition);
  bool has_marked_text() const { return marked_length_ != 0; }
  // (location, length) of the selection inside the marked text, in UTF-16 code units.
  std::pair<unsigned, unsigned> selected_range() const {
    return {selected_location_, selected_length_};
  }
  void discard_marked_text() { set_marked_text({}); }

 private:
  void modifier_key(std::uint16_t keycode, std::uint32_t mask,
                    const mac::viewer_window::KeyInput& event);

  std::shared_ptr<ViewerHandler> handler_;
  std::uint32_t width_ = 0, height_ = 0;
  unsigned marked_length_ = 0;  // UTF-16 code units
  unsigned selected_location_ = 0, selected_length_ = 0;
  double last_x_ = 20, last_y_ = 40;
};

}  // namespace quillmere::remote_desktop::viewer::input_macos

#pragma once
// The X input method of one window: keys go to the input method's server first, which composes
// text on the spot (what it has so far comes back as the composition) and then commits it,
// delivered as a key press carrying the text. Keys it does not want come back unchanged.
//
// Needs a character-type locale that Xlib supports (the application sets it from the
// environment at start) and a server named by $XMODIFIERS. Main thread only, like its window.

#include <functional>
#include <memory>
#include <string>

struct _XDisplay;
struct _XIM;
struct _XIC;
union _XEvent;

namespace mac::viewer_window {

// The text being composed, in UTF-8, and the caret in characters; empty text: none.
struct Composition {
  std::string text;
  unsigned caret = 0;
};

class InputMethod {
 public:
  // Null when no input method can be reached; the window then reads keys on its own.
  static std::unique_ptr<InputMethod> open(struct _XDisplay* display, unsigned long window,
                                           std::function<void(const Composition&)> on_composition);
  ~InputMethod();
  InputMethod(const InputMethod&) = delete;
  InputMethod& operator=(const InputMethod&) = delete;

  // The events the input method needs on the window, on top of the window's own.
  long event_mask() const { return event_mask_; }
  // True when the input method took the event; the window then ignores it.
  bool filter(union _XEvent& event);
  // The text of a key press, committed text included.
  std::string lookup(union _XEvent& key_press);
  void focus(bool focused);
  // Drops the composition without committing it.
  void reset();

 private:
  InputMethod() = default;
  void draw(int first, int length, const std::u32string& replacement, int caret);
  void set_composition(std::u32string text, int caret);

  struct _XIM* im_ = nullptr;
  struct _XIC* ic_ = nullptr;
  long event_mask_ = 0;
  std::u32string composing_;
  std::function<void(const Composition&)> on_composition_;

  friend struct PreeditCallbacks;
};

}  // namespace mac::viewer_window

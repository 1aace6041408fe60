#pragma once
// Windows and the application's window list. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mac/appkit/view.hpp"

namespace appkit {

inline constexpr const char* APPEARANCE_LIGHT = "NSAppearanceNameAqua";
inline constexpr const char* APPEARANCE_DARK = "NSAppearanceNameDarkAqua";

class Window {
 public:
  explicit Window(Rect frame);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  int number() const { return number_; }
  Rect frame;  // screen coordinates
  std::optional<std::string> title;
  std::optional<std::string> identifier;
  bool key = false;
  bool main = false;
  int level = 0;  // 0: normal
  double backing_scale_factor = 1;
  std::optional<std::string> appearance;  // none: follow the system
  std::string effective_appearance() const;

  void set_content_view(ViewRef view);
  View* content_view() const { return content_.get(); }

  // Null clears the first responder. False when the view does not accept it.
  bool make_first_responder(View* view);
  View* first_responder() const;

  // Mouse events go to the view under the location (and up its chain to the first handler).
  void send_event(const Event& event);

  // Someone changed what the window shows (a view's state, a scroll position, the
  // appearance); the window's owner draws it again.
  std::function<void()> on_needs_display;
  void set_needs_display() const {
    if (on_needs_display) {
      on_needs_display();
    }
  }

 private:
  int number_;
  ViewRef content_;
  std::weak_ptr<View> first_responder_;
};

using WindowRef = std::shared_ptr<Window>;

struct Application {
  std::vector<WindowRef> windows;  // front to back, as the application lists them
  std::vector<Rect> screens{{0, 0, 1920, 1080}};
  std::string system_appearance = APPEARANCE_LIGHT;
  double uptime() const;
};

// The process's one application object (never destroyed).
Application& application();

}  // namespace appkit

#pragma once
// The main window's style as the application manifest gives it under "window": title, content
// size in points, and the frame style. Pure record code; any thread.

#include <string>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace framework::main_window {

enum class Frame {
  standard,    // title bar, resizable
  fixed,       // title bar, fixed size
  borderless,  // no decoration
};

struct WindowStyle {
  std::string title = "quillmere";
  double width = 1080;
  double height = 720;
  Frame frame = Frame::standard;
};

// Reads the manifest's "window" object; absent members keep their defaults, and so does a
// manifest without one. Fails with "invalid_manifest" on a member of the wrong type, a size
// outside 1..16384 points, or an unknown style (the detail names the member).
[[nodiscard]] base::Result<WindowStyle> window_style(const base::Json& manifest);

}  // namespace framework::main_window

#pragma once
// Choosing the window and root view to inspect, act on or capture, and measuring views
// against their ancestors' clips. Main thread only; reads the live window list every call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/mac/appkit/window.hpp"
#include "src/apple_control/options.hpp"

namespace quillmere::apple_control {

struct Target {
  appkit::Window* window = nullptr;
  appkit::View* root = nullptr;
};

// Native mode: a window's content view; webview mode: a web view inside a window. An empty
// tag is no tag. Fails "ui_not_ready" (native, no tag, no window with the native-root marker),
// "invalid_params" (a tag matched nothing), "internal_error" (webview, no tag, no web view).
[[nodiscard]] base::Result<Target> target(CaptureMode mode, const std::optional<std::string>& tag);

// 2: identifier equals the tag; 1: title (or, with include_address, the URL) contains it.
std::uint8_t tagged(const std::optional<std::string>& identifier,
                    const std::optional<std::string>& title, const std::optional<std::string>& url,
                    const std::string& tag);

struct Candidate {
  std::uint8_t tag_match = 0;
  bool main_or_key = false;
  bool normal_level = false;
  double area = 0;
  appkit::Window* window = nullptr;
  appkit::View* view = nullptr;
};

// The best candidate; a later one wins only when strictly better.
[[nodiscard]] base::Result<Target> choose(const std::vector<Candidate>& candidates,
                                          bool tag_required);

struct Geometry {
  appkit::Rect visible;  // root coordinates
  appkit::Rect clip;     // for the view's descendants
};

// None when the view is hidden, nearly transparent, or clips and is out of sight.
std::optional<Geometry> geometry(const appkit::View& root, const appkit::View& view,
                                 const appkit::Rect& clip);

// The layer's zPosition; 0 without a layer.
double z(const appkit::View& view);
bool web_view(const appkit::View& view);

// Resolves "light", "dark" and "system" (none) to an appearance name; else "invalid_params".
[[nodiscard]] base::Result<std::optional<std::string>> appearance(const std::string& name);

}  // namespace quillmere::apple_control

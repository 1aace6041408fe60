/*
 * Reads the "window" section of the manifest over a WindowStyle that starts with its defaults,
 * replacing only the members that are present. The first bad value ends the read with an error,
 * and members it does not know are ignored.
 */
#include "platform/framework/main_window/window_style.hpp"

#include "platform/framework/main_window/errors.hpp"

namespace framework::main_window {
namespace {

base::Error bad(const std::string& member) {
  return base::Error{errors::kInvalidManifest, "window." + member};
}

}  // namespace

base::Result<WindowStyle> window_style(const base::Json& manifest) {
  WindowStyle style;
  const auto section = manifest.find("window");
  if (section == manifest.end()) {
    return style;
  }
  if (!section->is_object()) {
    return tl::unexpected(base::Error{errors::kInvalidManifest, "window"});
  }
  const base::Json& w = *section;
  if (const auto it = w.find("title"); it != w.end()) {
    if (!it->is_string()) {
      return tl::unexpected(bad("title"));
    }
    style.title = it->get<std::string>();
  }
  // Each name travels with a pointer to the field it fills, so both sizes share one check.
  // Fractions are kept: 800.5 is accepted as it is.
  for (auto [key, out] : {std::pair{"width", &style.width}, std::pair{"height", &style.height}}) {
    if (const auto it = w.find(key); it != w.end()) {
      // A window this size stays within what one drawn bitmap may hold.
      if (!it->is_number() || !(it->get<double>() >= 1 && it->get<double>() <= 16384)) {
        return tl::unexpected(bad(key));
      }
      *out = it->get<double>();
    }
  }
  if (const auto it = w.find("style"); it != w.end()) {
    // A value that is not a string ends in the same refusal as an unknown style name.
    const std::string s = it->is_string() ? it->get<std::string>() : std::string();
    if (s == "standard") {
      style.frame = Frame::standard;
    } else if (s == "fixed") {
      style.frame = Frame::fixed;
    } else if (s == "borderless") {
      style.frame = Frame::borderless;
    } else {
      return tl::unexpected(bad("style"));
    }
  }
  return style;
}

}  // namespace framework::main_window

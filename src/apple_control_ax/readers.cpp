#include "src/apple_control_ax/readers.hpp"

#include <cmath>
#include <cstdio>
#include <deque>

namespace quillmere::apple_control::ax {
namespace {

constexpr std::size_t MAX_SCALARS = 1000;

// Cuts after `limit` scalar values; counts lead bytes, so invalid UTF-8 cannot overrun.
std::string first_scalars(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) {
        return text.substr(0, i);
      }
      ++count;
    }
  }
  return text;
}

std::string describe(const appkit::AxNumber& n) {
  if (n.boolean) {
    return n.value != 0 ? "1" : "0";
  }
  if (std::isfinite(n.value) && std::trunc(n.value) == n.value && std::fabs(n.value) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", n.value);
    return buf;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", n.value);
  return buf;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string string(const appkit::AxObject& object) {
  if (const auto* text = std::get_if<std::string>(&object)) {
    return first_scalars(*text, MAX_SCALARS);
  }
  if (const auto* number = std::get_if<appkit::AxNumber>(&object)) {
    return describe(*number);
  }
  return "";
}

std::string string(const std::optional<appkit::AxObject>& object) {
  return object ? string(*object) : std::string();
}

bool pressable(const appkit::View& view) {
  return view.on_press != nullptr && view.press_allowed;
}

bool has_native_root(const appkit::View& root) {
  std::deque<const appkit::View*> queue{&root};
  while (!queue.empty()) {
    const appkit::View* v = queue.front();
    queue.pop_front();
    if (v->kind() == appkit::ViewKind::web_view) {
      continue;
    }
    if (v->ax_identifier && string(v->ax_identifier) == NATIVE_ROOT) {
      return true;
    }
    for (const auto& child : v->subviews()) {
      queue.push_back(child.get());
    }
  }
  return false;
}

bool overlay(const appkit::View& view) {
  const std::string id = string(view.ax_identifier);
  if (ends_with(id, "-backdrop") || ends_with(id, "-modal")) {
    return true;
  }
  if (!id.empty() && pressable(view)) {
    return true;
  }
  return string(view.ax_subrole) == "AXDialog";
}

std::string identifier(const appkit::View& view) {
  std::string id = string(view.ax_identifier);
  if (!id.empty()) {
    return id;
  }
  return view.identifier ? first_scalars(*view.identifier, MAX_SCALARS) : std::string();
}

}  // namespace quillmere::apple_control::ax

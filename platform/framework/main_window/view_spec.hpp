#pragma once
// What a bundle asks of one native view of the main window: its kind, frame, texts, states
// and listeners, read from the plain object handed to `framework.window.add` or `update`.
// Pure record code; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/framework/value.hpp"

namespace framework::main_window {

enum class Kind { view, text, button, text_field, secure_field, checkbox, scroll, web_view };

// The JavaScript name of a kind ("view", "textField", ...).
const char* kind_name(Kind kind);

struct SpecRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct SpecColor {
  double r = 0;
  double g = 0;
  double b = 0;
  double a = 1;
};

// Every member is optional: `update` changes only what it names. Frames are in the parent's
// coordinates with the origin at the top left.
struct ViewSpec {
  std::optional<Kind> kind;
  std::optional<std::uint32_t> parent;
  std::optional<SpecRect> frame;
  std::optional<bool> fill;  // follows the parent's size
  std::optional<std::string> identifier;
  std::optional<std::string> label;  // accessible name
  std::optional<std::string> text;   // static texts
  std::optional<std::string> title;  // buttons, checkboxes
  std::optional<std::string> value;  // text fields
  std::optional<bool> checked;       // checkboxes
  std::optional<bool> enabled;
  std::optional<bool> hidden;
  std::optional<SpecColor> background;
  std::optional<SpecRect> content_size;  // scroll views: the document's size (x, y ignored)
  std::optional<std::string> url;        // web views
  std::optional<std::string> page_title;
  std::optional<FunctionRef> on_press;   // buttons, checkboxes
  std::optional<FunctionRef> on_change;  // text fields, checkboxes
};

// Reads a view description object. `existing` is the kind of the view being updated, or none
// for a new view (which must name its kind). Fails with "invalid_spec"; the detail names the member
// and the problem ("`frame`: expected {x, y, width, height} with finite numbers"). Unknown members,
// members that the kind does not use, and a kind or parent given to `update` are refused.
[[nodiscard]] base::Result<ViewSpec> parse_view_spec(const Value& spec,
                                                     std::optional<Kind> existing);

}  // namespace framework::main_window

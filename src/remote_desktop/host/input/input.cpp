#include "src/remote_desktop/host/input/input.hpp"

#include <cmath>
#include <limits>

#include "platform/base/utf8.hpp"
#include "platform/mac/screen_capture/source.hpp"
#include "src/remote_desktop/host/input/errors.hpp"

namespace quillmere::remote_desktop::host::input {
namespace {

namespace cg = mac::cg_event;

constexpr auto kMultiClickInterval = std::chrono::milliseconds(500);
constexpr double kMultiClickDistance = 4.0;
constexpr std::size_t kMaxTextBytes = 4096;
constexpr std::size_t kChunkUnits = 16;

struct ButtonTypes {
  std::uint32_t down, up, dragged, number;
};

ButtonTypes types_of(MouseButton button) {
  switch (button) {
    case MouseButton::left:
      return {cg::kLeftMouseDown, cg::kLeftMouseUp, cg::kLeftMouseDragged, 0};
    case MouseButton::right:
      return {cg::kRightMouseDown, cg::kRightMouseUp, cg::kRightMouseDragged, 1};
    default:
      return {cg::kOtherMouseDown, cg::kOtherMouseUp, cg::kOtherMouseDragged, 2};
  }
}

Click& click_of(Input& input, MouseButton button) {
  return button == MouseButton::left    ? input.left
         : button == MouseButton::right ? input.right
                                        : input.middle;
}

base::Status map_point(Input& input, const Bounds& bounds, float x, float y) {
  if (!std::isfinite(x) || !std::isfinite(y) || bounds.width < 1 || bounds.height < 1) {
    return base::fail(errors::kInvalidPoint, "pointer position outside the picture");
  }
  const double cx = std::clamp(static_cast<double>(x), 0.0, 1.0);
  const double cy = std::clamp(static_cast<double>(y), 0.0, 1.0);
  input.location = {bounds.x + (bounds.width - 1) * cx, bounds.y + (bounds.height - 1) * cy};
  return {};
}

// Nearest integer, halves away from zero, saturating to the 32-bit range.
std::int32_t wheel_units(float value) {
  const double rounded = std::round(static_cast<double>(value));
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(rounded, lo, hi));
}

base::Status move(Input& input, const Bounds& bounds, const PointerMove& event) {
  if (auto mapped = map_point(input, bounds, event.x, event.y); !mapped) {
    return mapped;
  }
  std::uint32_t type = cg::kMouseMoved;
  std::uint32_t number = 0;
  for (const auto button : {MouseButton::left, MouseButton::right, MouseButton::middle}) {
    if (click_of(input, button).down) {
      type = types_of(button).dragged;
      number = types_of(button).number;
      break;
    }
  }
  return post(cg::create_mouse_event(type, input.location, number), input.flags, 0);
}

base::Status button(Input& input, const Bounds& bounds, const Button& event,
                    Clock::time_point now) {
  if (auto mapped = map_point(input, bounds, event.x, event.y); !mapped) {
    return mapped;
  }
  Click& click = click_of(input, event.button);
  if (click.down == event.down) {
    return {};
  }
  if (event.down) {
    click.press(now, input.location);
  }
  const auto types = types_of(event.button);
  auto posted =
      post(cg::create_mouse_event(event.down ? types.down : types.up, input.location, types.number),
           input.flags, click.count);
  if (posted) {
    click.down = event.down;
  }
  return posted;
}

base::Status scroll(Input& input, const Scroll& event) {
  if (!std::isfinite(event.dx) || !std::isfinite(event.dy)) {
    return base::fail(errors::kInvalidScroll, "scroll distance not finite");
  }
  const auto unit = event.precise ? cg::ScrollUnit::pixel : cg::ScrollUnit::line;
  return post(cg::create_scroll_wheel_event(unit, wheel_units(event.dy), wheel_units(event.dx), 0),
              input.flags, 0);
}

base::Status key(Input& input, const Key& event) {
  if (event.keycode > 127) {
    return base::fail(errors::kInvalidKey, "key code " + std::to_string(event.keycode));
  }
  auto posted = post(cg::create_keyboard_event(event.keycode, event.down), event.modifiers, 0);
  if (!posted) {
    return posted;
  }
  input.flags = event.modifiers;
  if (event.down) {
    input.held_keys.insert(event.keycode);
  } else {
    input.held_keys.erase(event.keycode);
  }
  return {};
}

base::Status text(const Text& event) {
  if (event.text.size() > kMaxTextBytes) {
    return base::fail(errors::kTextTooLong, std::to_string(event.text.size()) + " bytes");
  }
  for (const auto& chunk : text_chunks(event.text)) {
    for (const bool down : {true, false}) {
      if (auto posted = post(cg::create_keyboard_event(0, down), 0, 0, chunk); !posted) {
        return posted;
      }
    }
  }
  return {};
}

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

std::optional<Bounds> display_bounds(std::uint32_t display) {
  const auto rect = mac::screen_capture::display_bounds(display);
  if (!rect) {
    return std::nullopt;
  }
  return Bounds{rect->x, rect->y, rect->width, rect->height};
}

void Click::press(Clock::time_point now, Point at) {
  const bool repeat = last_press && now - *last_press <= kMultiClickInterval &&
                      std::hypot(at.x - position.x, at.y - position.y) <= kMultiClickDistance;
  count = repeat ? count + 1 : 1;
  last_press = now;
  position = at;
}

void Input::release() {
  const std::pair<Click*, MouseButton> buttons[] = {
      {&left, MouseButton::left}, {&right, MouseButton::right}, {&middle, MouseButton::middle}};
  for (const auto& [click, which] : buttons) {
    if (click->down) {
      const auto types = types_of(which);
      (void)post(cg::create_mouse_event(types.up, location, types.number), 0, click->count);
    }
    *click = Click{};
  }
  // Modifiers the peer set only through flags still count as held; the left-hand key stands
  // in unless the right-hand one is already held.
  const struct {
    std::uint32_t flag;
    std::uint16_t right, left;
  } modifiers[] = {{kFlagShift, 60, 56},
                   {kFlagControl, 62, 59},
                   {kFlagOption, 61, 58},
                   {kFlagCommand, 54, 55},
                   {kFlagFunction, 63, 63}};
  for (const auto& m : modifiers) {
    if ((flags & m.flag) != 0 && !held_keys.contains(m.right)) {
      held_keys.insert(m.left);
    }
  }
  flags = 0;
  const auto keys = std::move(held_keys);
  held_keys.clear();
  for (const auto code : keys) {
    (void)post(cg::create_keyboard_event(code, false), 0, 0);
  }
}

base::Status inject(Input& input, const Bounds& bounds, const InputEvent& event,
                    Clock::time_point now) {
  if (const auto* e = std::get_if<PointerMove>(&event)) {
    // A rejected move must not move the remembered location either.
    Input before = input;
    auto moved = move(input, bounds, *e);
    if (!moved) {
      input = std::move(before);
    }
    return moved;
  }
  if (const auto* e = std::get_if<Button>(&event)) {
    return button(input, bounds, *e, now);
  }
  if (const auto* e = std::get_if<Scroll>(&event)) {
    return scroll(input, *e);
  }
  if (const auto* e = std::get_if<Key>(&event)) {
    return key(input, *e);
  }
  if (const auto* e = std::get_if<Text>(&event)) {
    return text(*e);
  }
  input.release();
  return {};
}

base::Status post(mac::cg_event::EventRef event, std::uint64_t flags, std::int64_t click_state,
                  const std::optional<std::u16string>& text) {
  if (event == nullptr) {
    return base::fail(errors::kEventUnavailable, "no event was created");
  }
  event->user_data = kInjectedEventMarker;
  event->flags = flags;
  if (click_state > 0) {
    event->click_state = click_state;
  }
  if (text) {
    event->unicode = *text;
  }
  if (!cg::post(*event)) {
    return base::fail(errors::kEventUnavailable, "the event could not be posted");
  }
  return {};
}

std::vector<std::u16string> text_chunks(std::string_view text) {
  const std::string valid = base::replace_invalid_utf8(text);
  std::vector<std::u16string> chunks;
  std::u16string chunk;
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const auto cp = base::decode_utf8_at(valid, pos);
    if (!cp) {
      break;
    }
    std::u16string units;
    append_utf16(units, *cp);
    if (chunk.size() + units.size() > kChunkUnits) {
      chunks.push_back(std::move(chunk));
      chunk.clear();
    }
    chunk += units;
  }
  if (!chunk.empty()) {
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

}  // namespace quillmere::remote_desktop::host::input

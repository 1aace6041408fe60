#include "src/remote_desktop/viewer/input_macos/input_view.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/base/utf8.hpp"

namespace quillmere::remote_desktop::viewer::input_macos {
namespace {

using namespace mac::viewer_window;

// Keys sent as key events without asking for text.
bool direct_key(std::uint16_t code) {
  return code == 36 || code == 48 || code == 51 || code == 53 || code == 76 ||
         (code >= 96 && code <= 101) || code == 103 || code == 109 || code == 111 ||
         (code >= 114 && code <= 126);
}

struct ModifierKey {
  std::uint16_t code;
  std::uint32_t mask;
};

std::optional<ModifierKey> modifier_key_of(unsigned long keysym) {
  switch (keysym) {
    case XK_Super_R:
      return ModifierKey{54, kCommand};
    case XK_Super_L:
      return ModifierKey{55, kCommand};
    case XK_Shift_L:
      return ModifierKey{56, kShift};
    case XK_Caps_Lock:
      return ModifierKey{57, kCapsLock};
    case XK_Alt_L:
      return ModifierKey{58, kOption};
    case XK_Control_L:
      return ModifierKey{59, kControl};
    case XK_Shift_R:
      return ModifierKey{60, kShift};
    case XK_Alt_R:
      return ModifierKey{61, kOption};
    case XK_Control_R:
      return ModifierKey{62, kControl};
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint16_t> mac_keycode(unsigned long keysym) {
  // ANSI layout positions of the macOS virtual key codes.
  static const auto& table = *new std::map<unsigned long, std::uint16_t>{
      {XK_a, 0},       {XK_s, 1},          {XK_d, 2},
      {XK_f, 3},       {XK_h, 4},          {XK_g, 5},
      {XK_z, 6},       {XK_x, 7},          {XK_c, 8},
      {XK_v, 9},       {XK_b, 11},         {XK_q, 12},
      {XK_w, 13},      {XK_e, 14},         {XK_r, 15},
      {XK_y, 16},      {XK_t, 17},         {XK_1, 18},
      {XK_2, 19},      {XK_3, 20},         {XK_4, 21},
      {XK_6, 22},      {XK_5, 23},         {XK_equal, 24},
      {XK_9, 25},      {XK_7, 26},         {XK_minus, 27},
      {XK_8, 28},      {XK_0, 29},         {XK_bracketright, 30},
      {XK_o, 31},      {XK_u, 32},         {XK_bracketleft, 33},
      {XK_i, 34},      {XK_p, 35},         {XK_Return, 36},
      {XK_l, 37},      {XK_j, 38},         {XK_apostrophe, 39},
      {XK_k, 40},      {XK_semicolon, 41}, {XK_backslash, 42},
      {XK_comma, 43},  {XK_slash, 44},     {XK_n, 45},
      {XK_m, 46},      {XK_period, 47},    {XK_Tab, 48},
      {XK_space, 49},  {XK_grave, 50},     {XK_BackSpace, 51},
      {XK_Escape, 53}, {XK_KP_Enter, 76},  {XK_F5, 96},
      {XK_F6, 97},     {XK_F7, 98},        {XK_F3, 99},
      {XK_F8, 100},    {XK_F9, 101},       {XK_F11, 103},
      {XK_F10, 109},   {XK_F12, 111},      {XK_Help, 114},
      {XK_Home, 115},  {XK_Prior, 116},    {XK_Delete, 117},
      {XK_F4, 118},    {XK_End, 119},      {XK_F2, 120},
      {XK_Next, 121},  {XK_F1, 122},       {XK_Left, 123},
      {XK_Right, 124}, {XK_Down, 125},     {XK_Up, 126},
  };
  if (auto m = modifier_key_of(keysym)) {
    return m->code;
  }
  auto it = table.find(keysym);
  if (it == table.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::uint32_t mac_modifiers(unsigned int state) {
  std::uint32_t flags = 0;
  if (state & kShiftMask) {
    flags |= kShift;
  }
  if (state & kLockMask) {
    flags |= kCapsLock;
  }
  if (state & kControlMask) {
    flags |= kControl;
  }
  if (state & kMod1Mask) {
    flags |= kOption;
  }
  if (state & kMod4Mask) {
    flags |= kCommand;
  }
  return flags & ~0xFFFFu;
}

InputView::InputView(std::shared_ptr<ViewerHandler> handler) : handler_(std::move(handler)) {}

void InputView::set_picture_size(std::uint32_t width, std::uint32_t height) {
  width_ = width;
  height_ = height;
}

std::optional<std::pair<float, float>> InputView::position(double x, double y, double w, double h,
                                                           bool clamp) {
  last_x_ = x;
  last_y_ = y;
  if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0 || width_ == 0 || height_ == 0) {
    return std::nullopt;
  }
  double scale = std::min(w / width_, h / height_);
  double sw = scale * width_, sh = scale * height_;
  double px = (x - (w - sw) / 2) / sw;
  double py = (y - (h - sh) / 2) / sh;  // X grows downwards, as remote positions do
  if (!std::isfinite(px) || !std::isfinite(py)) {
    return std::nullopt;
  }
  if (!clamp && (px < 0 || px > 1 || py < 0 || py > 1)) {
    return std::nullopt;
  }
  return std::pair{static_cast<float>(std::clamp(px, 0.0, 1.0)),
                   static_cast<float>(std::clamp(py, 0.0, 1.0))};
}

void InputView::button(const ButtonInput& event, double x, double y, double w, double h) {
  bool down = event.down;
  if (event.button >= 4 && event.button <= 7) {
    // Wheel clicks: X reports lines as button presses; only the press carries a step.
    if (!down || !position(x, y, w, h, false)) {
      return;
    }
    float dy = event.button == 4 ? 1.0f : event.button == 5 ? -1.0f : 0.0f;
    float dx = event.button == 6 ? 1.0f : event.button == 7 ? -1.0f : 0.0f;
    handler_->input(Scroll{dx, dy, false});
    return;
  }
  MouseButton which;
  switch (event.button) {
    case 1:
      which = MouseButton::left;
      break;
    case 3:
      which = MouseButton::right;
      break;
    case 2:
      which = MouseButton::middle;
      break;
    default:
      return;
  }
  auto at = position(x, y, w, h, !down);
  if (!at) {
    return;
  }
  handler_->input(Button{which, down, at->first, at->second});
}

void InputView::motion(const MotionInput& event, double x, double y, double w, double h) {
  bool dragging = (event.state & (kButton1Mask | kButton2Mask | kButton3Mask)) != 0;
  if (auto at = position(x, y, w, h, dragging)) {
    handler_->input(PointerMove{at->first, at->second});
  }
}

void InputView::modifier_key(std::uint16_t keycode, std::uint32_t mask, const KeyInput& event) {
  bool down = event.down;
  // X reports the state before the event; work out the flags after it.
  std::uint32_t before = mac_modifiers(event.state);
  std::uint32_t after;
  if (keycode == 57) {
    if (!down) {
      return;  // Caps Lock toggles on the press
    }
    after = before ^ kCapsLock;
  } else {
    after = down ? (before | mask) : (before & ~mask);
  }
  bool is_down = !handler_->holds_key(keycode) && (after & mask) != 0;
  handler_->input(Key{keycode, is_down, after});
}

void InputView::key(const KeyInput& event) {
  bool down = event.down;
  unsigned long keysym = event.keysym;
  std::uint32_t flags = mac_modifiers(event.state);
  if (auto m = modifier_key_of(keysym)) {
    modifier_key(m->code, m->mask, event);
    return;
  }
  auto code = mac_keycode(keysym);
  if (!down) {
    if (code) {
      handler_->input(Key{*code, false, flags});
    }
    return;
  }
  if (!handler_->can_input()) {
    return;
  }
  if ((flags & (kCommand | kControl)) != 0) {
    if (!code) {
      return;
    }
    // ⌘, and ⌘⌥W stay with the local application; every other combination goes remote.
    if (((flags & kCommand) && *code == 43) ||
        ((flags & kCommand) && (flags & kOption) && *code == 13)) {
      return;
    }
    handler_->input(Key{*code, true, flags});
    handler_->input(Key{*code, false, flags});
    return;
  }
  if (code && direct_key(*code) && marked_length_ == 0) {
    handler_->input(Key{*code, true, flags});
    return;
  }
  const std::string& text = event.text;
  bool printable = !text.empty() && static_cast<unsigned char>(text[0]) >= 0x20 && text[0] != 0x7f;
  if (printable) {
    set_marked_text({});  // inserted text ends any composition
    handler_->input(Text{text});
  } else if (code) {
    handler_->input(Key{*code, true, flags});
  }
}

void InputView::set_marked_text(const mac::viewer_window::Composition& composition) {
  // Lengths count UTF-16 code units: characters beyond the Basic Multilingual Plane count 2.
  unsigned length = 0, caret = 0, characters = 0;
  std::size_t pos = 0;
  while (pos < composition.text.size()) {
    const auto c = base::decode_utf8_at(composition.text, pos);
    if (!c) {
      break;
    }
    const unsigned units = *c > 0xFFFF ? 2 : 1;
    if (characters++ < composition.caret) {
      caret += units;
    }
    length += units;
  }
  marked_length_ = length;
  selected_location_ = length != 0 ? caret : 0;
  selected_length_ = 0;
}

}  // namespace quillmere::remote_desktop::viewer::input_macos

// Posting through XTest. Virtual key codes go through a table to X keysyms and then to the
// server's keycodes; text is typed symbol by symbol, borrowing unused keycodes for symbols the
// keymap lacks. XTest cannot carry modifier flags or click counts: modifiers come from the key
// events the peer sends, and X clients count clicks themselves.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>

#include "platform/mac/cg_event/event.hpp"
#include "platform/mac/cg_event/internal/injection_record.hpp"

namespace mac::cg_event {
namespace {

using internal::RawKind;

constexpr int kMaxClicksPerEvent = 50;
constexpr int kPixelsPerClick = 10;

// Virtual key code -> X keysym (0 = no X key).
const std::array<KeySym, 128>& keysym_table() {
  static const std::array<KeySym, 128> table = [] {
    std::array<KeySym, 128> t{};
    const char* letters = "asdfhgzxcv";
    for (int i = 0; i < 10; ++i) {
      t[i] = static_cast<KeySym>(letters[i]);
    }
    const std::pair<int, KeySym> rest[] = {
        {11, XK_b},          {12, XK_q},           {13, XK_w},           {14, XK_e},
        {15, XK_r},          {16, XK_y},           {17, XK_t},           {18, XK_1},
        {19, XK_2},          {20, XK_3},           {21, XK_4},           {22, XK_6},
        {23, XK_5},          {24, XK_equal},       {25, XK_9},           {26, XK_7},
        {27, XK_minus},      {28, XK_8},           {29, XK_0},           {30, XK_bracketright},
        {31, XK_o},          {32, XK_u},           {33, XK_bracketleft}, {34, XK_i},
        {35, XK_p},          {36, XK_Return},      {37, XK_l},           {38, XK_j},
        {39, XK_apostrophe}, {40, XK_k},           {41, XK_semicolon},   {42, XK_backslash},
        {43, XK_comma},      {44, XK_slash},       {45, XK_n},           {46, XK_m},
        {47, XK_period},     {48, XK_Tab},         {49, XK_space},       {50, XK_grave},
        {51, XK_BackSpace},  {53, XK_Escape},      {54, XK_Super_R},     {55, XK_Super_L},
        {56, XK_Shift_L},    {57, XK_Caps_Lock},   {58, XK_Alt_L},       {59, XK_Control_L},
        {60, XK_Shift_R},    {61, XK_Alt_R},       {62, XK_Control_R},   {64, XK_F17},
        {65, XK_KP_Decimal}, {67, XK_KP_Multiply}, {69, XK_KP_Add},      {71, XK_Num_Lock},
        {75, XK_KP_Divide},  {76, XK_KP_Enter},    {78, XK_KP_Subtract}, {79, XK_F18},
        {80, XK_F19},        {81, XK_KP_Equal},    {82, XK_KP_0},        {83, XK_KP_1},
        {84, XK_KP_2},       {85, XK_KP_3},        {86, XK_KP_4},        {87, XK_KP_5},
        {88, XK_KP_6},       {89, XK_KP_7},        {90, XK_F20},         {91, XK_KP_8},
        {92, XK_KP_9},       {96, XK_F5},          {97, XK_F6},          {98, XK_F7},
        {99, XK_F3},         {100, XK_F8},         {101, XK_F9},         {103, XK_F11},
        {105, XK_F13},       {106, XK_F16},        {107, XK_F14},        {109, XK_F10},
        {111, XK_F12},       {113, XK_F15},        {114, XK_Insert},     {115, XK_Home},
        {116, XK_Prior},     {117, XK_Delete},     {118, XK_F4},         {119, XK_End},
        {120, XK_F2},        {121, XK_Next},       {122, XK_F1},         {123, XK_Left},
        {124, XK_Right},     {125, XK_Down},       {126, XK_Up}};
    for (const auto& [code, sym] : rest) {
      t[static_cast<std::size_t>(code)] = sym;
    }
    return t;
  }();
  return table;
}

// Code points of a UTF-16 string; unpaired surrogates are skipped.
std::vector<char32_t> code_points(const std::u16string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      out.push_back(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit < 0xD800 || unit >= 0xE000) {
      out.push_back(unit);
    }
  }
  return out;
}

KeySym keysym_for(char32_t cp) {
  if (cp == '\n' || cp == '\r') {
    return XK_Return;
  }
  if (cp == '\t') {
    return XK_Tab;
  }
  if ((cp >= 0x20 && cp < 0x7f) || (cp >= 0xa0 && cp <= 0xff)) {
    return cp;
  }
  return 0x01000000 | cp;
}

class X11Sink : public Sink {
 public:
  explicit X11Sink(std::string name) : name_(std::move(name)) {
    display_ = XOpenDisplay(name_.c_str());
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (display_ != nullptr &&
        !XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
      XCloseDisplay(display_);
      display_ = nullptr;
    }
    if (display_ != nullptr) {
      // Without these, Xlib ends the process when the server goes away.
      internal::quiet_io_errors();
      XSetIOErrorExitHandler(display_, &X11Sink::connection_lost, this);
    }
  }
  ~X11Sink() override {
    if (display_ != nullptr) {
      if (!lost_.load()) {
        restore_borrowed();
      }
      XCloseDisplay(display_);
    }
  }

  bool available() override { return display_ != nullptr && !lost_.load(); }

  bool post(const Event& event) override {
    std::lock_guard lock(mutex_);
    if (!available()) {
      return false;
    }
    bool ok = true;
    switch (event.type) {
      case kMouseMoved:
      case kLeftMouseDragged:
      case kRightMouseDragged:
      case kOtherMouseDragged:
        move(event);
        break;
      case kLeftMouseDown:
      case kRightMouseDown:
      case kOtherMouseDown:
      case kLeftMouseUp:
      case kRightMouseUp:
      case kOtherMouseUp:
        move(event);
        button(event, x_button(event.button), is_down(event.type));
        break;
      case kKeyDown:
      case kKeyUp:
        ok = event.unicode.empty() ? key(event) : type_text(event);
        break;
      case kScrollWheel:
        scroll(event);
        break;
      default:
        ok = false;
    }
    XSync(display_, False);
    return ok && !lost_.load();
  }

 private:
  static void connection_lost(Display*, void* self) {
    static_cast<X11Sink*>(self)->lost_.store(true);
  }
  static bool is_down(std::uint32_t type) {
    return type == kLeftMouseDown || type == kRightMouseDown || type == kOtherMouseDown;
  }
  static unsigned x_button(std::uint32_t button) {
    return button == 0 ? 1u : button == 1 ? 3u : 2u;
  }

  void remember(const Event& event, internal::RawSignature signature) {
    if (event.user_data != 0) {
      internal::remember_injection(name_, signature, event.user_data);
    }
  }

  void move(const Event& event) {
    const int x = static_cast<int>(event.location.x);
    const int y = static_cast<int>(event.location.y);
    remember(event, {RawKind::motion, 0, x, y});
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  }

  void button(const Event& event, unsigned number, bool down) {
    remember(event,
             {down ? RawKind::button_press : RawKind::button_release, static_cast<int>(number)});
    XTestFakeButtonEvent(display_, number, down ? True : False, CurrentTime);
  }

  void press_keycode(const Event& event, KeyCode code, bool down) {
    remember(event, {down ? RawKind::key_press : RawKind::key_release, code});
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
  }

  bool key(const Event& event) {
    if (event.keycode >= keysym_table().size() || keysym_table()[event.keycode] == 0) {
      return false;
    }
    const KeyCode code = XKeysymToKeycode(display_, keysym_table()[event.keycode]);
    if (code == 0) {
      return false;
    }
    press_keycode(event, code, event.key_down);
    return true;
  }

  // Pixel scrolling collects its remainder, so that many small precise steps still scroll.
  void scroll(const Event& event) {
    const int vertical = clicks(event, event.wheel1, vertical_pixels_);
    const int horizontal = clicks(event, event.wheel2, horizontal_pixels_);
    click_button(event, vertical > 0 ? 4 : 5, std::abs(vertical));
    click_button(event, horizontal > 0 ? 6 : 7, std::abs(horizontal));
  }

  static int clicks(const Event& event, std::int32_t value, std::int64_t& pixels) {
    std::int64_t n = value;
    if (event.unit == ScrollUnit::pixel) {
      pixels = std::clamp<std::int64_t>(pixels + value, -1'000'000, 1'000'000);
      n = pixels / kPixelsPerClick;
      pixels -= n * kPixelsPerClick;
    }
    return static_cast<int>(std::clamp<std::int64_t>(n, -kMaxClicksPerEvent, kMaxClicksPerEvent));
  }

  void click_button(const Event& event, unsigned number, int times) {
    for (int i = 0; i < times; ++i) {
      button(event, number, true);
      button(event, number, false);
    }
  }

  // The text is typed on the key-down; the matching key-up carries it again and types nothing.
  bool type_text(const Event& event) {
    if (!event.key_down) {
      return true;
    }
    for (const char32_t cp : code_points(event.unicode)) {
      if (!type_symbol(event, keysym_for(cp))) {
        return false;
      }
    }
    return true;
  }

  bool type_symbol(const Event& event, KeySym sym) {
    KeyCode code = XKeysymToKeycode(display_, sym);
    bool shift = false;
    if (code != 0 && XkbKeycodeToKeysym(display_, code, 0, 0) != sym) {
      shift = XkbKeycodeToKeysym(display_, code, 0, 1) == sym;
      code = shift ? code : 0;
    }
    if (code == 0) {
      code = borrow_keycode(sym);
    }
    if (code == 0) {
      return false;
    }
    const KeyCode shift_code = XKeysymToKeycode(display_, XK_Shift_L);
    if (shift) {
      press_keycode(event, shift_code, true);
    }
    press_keycode(event, code, true);
    press_keycode(event, code, false);
    if (shift) {
      press_keycode(event, shift_code, false);
    }
    return true;
  }

  // A keycode with no symbols, given `sym`. Borrowed keycodes are reused round-robin and only
  // given back when the sink closes: restoring at once would race the receiving client's
  // keymap lookup for the key press it is still to read.
  KeyCode borrow_keycode(KeySym sym) {
    if (const auto it = borrowed_.find(sym); it != borrowed_.end()) {
      return it->second;
    }
    if (spare_.empty() && !spare_scanned_) {
      scan_spare_keycodes();
    }
    if (spare_.empty()) {
      return 0;
    }
    const KeyCode code = spare_[next_spare_ % spare_.size()];
    ++next_spare_;
    std::erase_if(borrowed_, [code](const auto& entry) { return entry.second == code; });
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(display_, code, 2, syms, 1);
    XSync(display_, False);
    borrowed_[sym] = code;
    return code;
  }

  void scan_spare_keycodes() {
    spare_scanned_ = true;
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(display_, &min, &max);
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min), max - min + 1, &per);
    if (map == nullptr) {
      return;
    }
    for (int code = max; code >= min && spare_.size() < 8; --code) {
      const KeySym* row = map + (code - min) * per;
      if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; })) {
        spare_.push_back(static_cast<KeyCode>(code));
      }
    }
    XFree(map);
  }

  void restore_borrowed() {
    KeySym none[2] = {NoSymbol, NoSymbol};
    for (const auto& [sym, code] : borrowed_) {
      XChangeKeyboardMapping(display_, code, 2, none, 1);
    }
    XSync(display_, False);
  }

  std::string name_;
  Display* display_ = nullptr;
  std::atomic<bool> lost_{false};
  std::mutex mutex_;  // serialises use of display_ and the fields below
  std::map<KeySym, KeyCode> borrowed_;
  std::vector<KeyCode> spare_;
  bool spare_scanned_ = false;
  std::size_t next_spare_ = 0;
  std::int64_t vertical_pixels_ = 0;
  std::int64_t horizontal_pixels_ = 0;
};

}  // namespace

std::shared_ptr<Sink> make_x11_sink(std::string display_name) {
  return std::make_shared<X11Sink>(std::move(display_name));
}

}  // namespace mac::cg_event

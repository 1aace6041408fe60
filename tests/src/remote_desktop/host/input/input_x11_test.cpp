// Injected input reaches a window of a private X server as ordinary X events.
#include <gtest/gtest.h>
#include <poll.h>

#include "platform/mac/screen_capture/source.hpp"
#include "src/remote_desktop/host/input/input.hpp"
#include "tests/platform/mac/screen_capture/xvfb.hpp"

// X11 last: its macros (None, Bool, Status) clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace quillmere::remote_desktop::host::input {
namespace {

namespace cg = mac::cg_event;

class InputX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing_support::Xvfb::start(640, 480);
    ASSERT_NE(server_, nullptr);
    display_ = XOpenDisplay(server_->name().c_str());
    ASSERT_NE(display_, nullptr);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                            KeyReleaseMask | StructureNotifyMask;
    window_ =
        XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 640, 480, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapWindow(display_, window_);
    ASSERT_TRUE(next_of(MapNotify));
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    cg::set_event_sink(cg::make_x11_sink(server_->name()));
  }
  void TearDown() override {
    cg::set_event_sink(nullptr);
    if (display_ != nullptr) {
      XCloseDisplay(display_);
    }
  }

  // The next event of `type`, skipping others; none within 10 s.
  std::optional<XEvent> next_of(int type) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) {
          XRefreshKeyboardMapping(&event.xmapping);
        }
        if (event.type == type) {
          return event;
        }
      }
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      poll(&p, 1, 100);
    }
    return std::nullopt;
  }

  void send(const InputEvent& event) { ASSERT_TRUE(inject(input_, bounds_, event, Clock::now())); }

  std::unique_ptr<testing_support::Xvfb> server_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Input input_;
  Bounds bounds_{0, 0, 640, 480};
};

TEST_F(InputX11Test, PointerMovesClicksAndScrollArrive) {
  send(PointerMove{1.0f, 1.0f});
  auto motion = next_of(MotionNotify);
  ASSERT_TRUE(motion);
  EXPECT_EQ(motion->xmotion.x, 639);
  EXPECT_EQ(motion->xmotion.y, 479);

  send(Button{MouseButton::right, true, 0.5f, 0.25f});
  auto press = next_of(ButtonPress);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->xbutton.button, 3u);
  EXPECT_EQ(press->xbutton.x, 319);
  EXPECT_EQ(press->xbutton.y, 119);
  send(Button{MouseButton::right, false, 0.5f, 0.25f});
  auto release = next_of(ButtonRelease);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->xbutton.button, 3u);

  send(Scroll{0, -2, false});
  auto wheel = next_of(ButtonPress);
  ASSERT_TRUE(wheel);
  EXPECT_EQ(wheel->xbutton.button, 5u);  // down

  // Small precise steps add up to a click to the left.
  send(Scroll{4, 0, true});
  send(Scroll{4, 0, true});
  send(Scroll{4, 0, true});
  auto sideways = next_of(ButtonPress);
  while (sideways && sideways->xbutton.button == 5u) {  // the second click down
    sideways = next_of(ButtonPress);
  }
  ASSERT_TRUE(sideways);
  EXPECT_EQ(sideways->xbutton.button, 6u);
}

TEST_F(InputX11Test, DisplayBoundsComeFromTheCaptureSource) {
  namespace sc = mac::screen_capture;
  sc::set_screen_source(sc::make_x11_source(server_->name()));
  const auto displays = sc::screen_source()->displays();
  ASSERT_EQ(displays.size(), 1u);
  const auto bounds = display_bounds(displays[0].id);
  EXPECT_FALSE(display_bounds(displays[0].id + 1));
  sc::set_screen_source(nullptr);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->width, 640);
  EXPECT_EQ(bounds->height, 480);
}

TEST_F(InputX11Test, KeysMapFromVirtualKeyCodes) {
  struct Case {
    std::uint16_t code;
    KeySym expected;
  } cases[] = {{0, XK_a}, {36, XK_Return}, {123, XK_Left}, {56, XK_Shift_L}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    send(Key{c.code, true, 0});
    auto press = next_of(KeyPress);
    ASSERT_TRUE(press);
    EXPECT_EQ(XLookupKeysym(&press->xkey, 0), c.expected);
    send(Key{c.code, false, 0});
    ASSERT_TRUE(next_of(KeyRelease));
  }
}

TEST_F(InputX11Test, TextIsTypedIncludingSymbolsMissingFromTheKeymap) {
  send(Text{"aB\xE4\xB8\xAD"});  // a, B, U+4E2D
  std::vector<KeySym> typed;
  while (typed.size() < 3) {
    auto press = next_of(KeyPress);
    ASSERT_TRUE(press);
    char buffer[8];
    KeySym sym = 0;
    XLookupString(&press->xkey, buffer, sizeof buffer, &sym, nullptr);
    if (sym != XK_Shift_L) {
      typed.push_back(sym);
    }
  }
  EXPECT_EQ(typed, (std::vector<KeySym>{XK_a, XK_B, 0x01004E2D}));
}

}  // namespace
}  // namespace quillmere::remote_desktop::host::input

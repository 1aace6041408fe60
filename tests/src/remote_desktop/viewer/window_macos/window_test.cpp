// The viewer window on a private X server: what it shows, and what its toolbar and the input
// synthesised with XTest make the viewer send.
#include "src/remote_desktop/viewer/window_macos/window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <functional>

#include "platform/dispatch/queue.hpp"
#include "tests/platform/mac/screen_capture/xvfb.hpp"
#include "tests/src/remote_desktop/host/encoded_stream.hpp"
#include "tests/src/remote_desktop/viewer/handler/scripted_session.hpp"
#include "tests/support/child_process.hpp"

// Xlib last: its macros would rename names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
#undef Bool
#undef None

// cairo and pango keep their font and glyph caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcairo\nleak:libpango\nleak:libfontconfig\n";
}

namespace quillmere::remote_desktop::viewer::window_macos {
namespace {

using testing::ScriptedSession;

constexpr const char* kTitle = "李雷的 MacBook";

class ViewerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::bind_main_thread();
    xvfb = testing_support::Xvfb::start(1280, 800);
    ASSERT_NE(xvfb, nullptr);
    peer = XOpenDisplay(xvfb->name().c_str());
    ASSERT_NE(peer, nullptr);
    before_window();
    if (HasFatalFailure()) {
      return;
    }
    install();
    ASSERT_TRUE(handler->attach(session));
    {
      std::lock_guard lock(ACTIVE().mutex);
      ACTIVE().handler = handler;
    }
    ASSERT_TRUE(open(handler, kTitle, xvfb->name().c_str()));
    ASSERT_TRUE(wait_until([] { return current() != nullptr && current()->native().mapped(); }));
    window = find_window(DefaultRootWindow(peer));
    ASSERT_NE(window, 0u);
    // Keep the pointer over the window so that it keeps the keyboard focus.
    move_to(500, 300);
  }
  // Runs once the display is up, before the window opens.
  virtual void before_window() {}
  void TearDown() override {
    take_active();
    if (current() != nullptr) {
      close(handler->session_id());
      dispatch::drain_main_queue();
    }
    dispatch::discard_main_queue();
    set_window_port(nullptr);
    if (peer != nullptr) {
      XCloseDisplay(peer);
    }
  }

  // Runs the main queue and the window's events until `done`, for at most 15 s.
  bool wait_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      dispatch::drain_main_queue();
      if (current() != nullptr) {
        current()->native().pump();
      }
      if (done()) {
        return true;
      }
      std::this_thread::yield();
    }
    return false;
  }
  // What the viewer sent, without the release_all of focus changes (the server decides when
  // the window gets and loses focus).
  std::vector<InputEvent> sent() {
    std::lock_guard lock(session->mutex);
    std::vector<InputEvent> out;
    for (const auto& e : session->inputs) {
      if (!std::holds_alternative<ReleaseAll>(e)) {
        out.push_back(e);
      }
    }
    return out;
  }
  std::size_t inputs() { return sent().size(); }
  bool wait_inputs(std::size_t n) {
    return wait_until([&] { return inputs() >= n; });
  }

  ::Window find_window(::Window root) {
    ::Window parent_out, root_out, *children = nullptr;
    unsigned count = 0;
    XQueryTree(peer, root, &root_out, &parent_out, &children, &count);
    ::Window found = 0;
    Atom net_name = XInternAtom(peer, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(peer, "UTF8_STRING", False);
    for (unsigned i = 0; i < count && found == 0; ++i) {
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(peer, children[i], net_name, 0, 256, False, utf8, &type, &format, &n,
                             &after, &data) == Success &&
          data != nullptr) {
        if (std::string(reinterpret_cast<char*>(data), n) == kTitle) {
          found = children[i];
        }
        XFree(data);
      }
    }
    if (children != nullptr) {
      XFree(children);
    }
    return found;
  }
  // Lets the window handle every event synthesised so far.
  void settle() {
    XSync(peer, False);
    XSync(current()->native().display(), False);
    current()->native().pump();
  }
  void move_to(int x, int y) {
    XTestFakeMotionEvent(peer, 0, x, y, CurrentTime);
    XFlush(peer);
  }
  void click(int x, int y, unsigned button = 1) {
    move_to(x, y);
    XTestFakeButtonEvent(peer, button, True, CurrentTime);
    XTestFakeButtonEvent(peer, button, False, CurrentTime);
    XFlush(peer);
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(peer, XKeysymToKeycode(peer, sym), down, CurrentTime);
    XFlush(peer);
  }
  void tap(KeySym sym) {
    key(sym, true);
    key(sym, false);
  }
  void show_picture() {
    auto stream = host::testing::encoded_stream(160, 96, 1);
    ASSERT_EQ(stream.size(), 1u);
    handler->on_video(stream[0]);
    ASSERT_TRUE(wait_until([] {
      return current()->input_view().picture_size() ==
             std::pair<std::uint32_t, std::uint32_t>(160, 96);
    }));
  }

  std::unique_ptr<testing_support::Xvfb> xvfb;
  Display* peer = nullptr;
  ::Window window = 0;
  std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();
  std::shared_ptr<ViewerHandler> handler = std::make_shared<ViewerHandler>("s1", false);
};

TEST_F(ViewerWindowTest, ShowsTheDecodedPictureAspectFitted) {
  EXPECT_EQ(current()->native().status(), "正在接收画面…");
  show_picture();
  // Decoded and converted on the decoding thread, then put on the window by the main thread.
  ASSERT_TRUE(wait_until([] { return current()->native().presented_video() > 0; }));
  XSync(current()->native().display(), False);
  // 160 × 96 in 1080 × 607.5 leaves black bars left and right; the middle shows the picture.
  XImage* shot = XGetImage(peer, window, 0, 44, 1080, 600, AllPlanes, ZPixmap);
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(XGetPixel(shot, 5, 300) & 0xFFFFFF, 0u);
  bool lit = false;
  for (int x = 100; x < 1000 && !lit; x += 7) {
    lit = (XGetPixel(shot, x, 300) & 0xFFFFFF) != 0;
  }
  EXPECT_TRUE(lit);
  XDestroyImage(shot);
}

TEST_F(ViewerWindowTest, AResizedWindowFitsThePictureAgainWithoutANewFrame) {
  show_picture();
  ASSERT_TRUE(wait_until([] { return current()->native().presented_video() > 0; }));
  const auto before = current()->native().presented_video();
  XResizeWindow(peer, window, 1200, 780);
  XFlush(peer);
  ASSERT_TRUE(wait_until([&] { return current()->native().presented_video() > before; }));
  XSync(current()->native().display(), False);
  // 160 × 96 in 1200 × 736 becomes 1200 × 720 with thin bars above and below: lit beyond
  // the old width of 1080.
  XImage* shot = XGetImage(peer, window, 0, 44, 1200, 736, AllPlanes, ZPixmap);
  ASSERT_NE(shot, nullptr);
  bool lit = false;
  for (int x = 1100; x < 1195 && !lit; x += 5) {
    lit = (XGetPixel(shot, x, 368) & 0xFFFFFF) != 0;
  }
  EXPECT_TRUE(lit);
  EXPECT_EQ(XGetPixel(shot, 600, 2) & 0xFFFFFF, 0u);
  XDestroyImage(shot);
}

TEST_F(ViewerWindowTest, PauseShowsTheBannerAndDisablesCombinations) {
  handler->on_control(Paused{"local_activity"});
  ASSERT_TRUE(wait_until([] { return current()->native().banner_visible(); }));
  EXPECT_FALSE(current()->native().control(3)->enabled);
  handler->on_control(Resumed{});
  ASSERT_TRUE(wait_until([] { return !current()->native().banner_visible(); }));
  EXPECT_TRUE(current()->native().control(3)->enabled);
  ASSERT_TRUE(handler->set_view_only(true));
  ASSERT_TRUE(wait_until([] { return current()->native().control(2)->on; }));
  EXPECT_FALSE(current()->native().control(3)->enabled);
}

TEST_F(ViewerWindowTest, StatusLineAndDisplayMenu) {
  handler->on_stats(35, 4500, false);
  ASSERT_TRUE(
      wait_until([] { return current()->native().status() == "延迟 35ms · 4.5 Mbps · 直连"; }));
  handler->on_displays({DisplayInfo{7, "内建显示器", 2560, 1600, 2, false}});
  ASSERT_TRUE(wait_until([] { return current()->native().control(1)->items.size() == 1; }));
  EXPECT_FALSE(current()->native().control(1)->enabled);
  EXPECT_EQ(current()->native().control(1)->selected, 0);
  // The user's selection stays while its display is listed; the primary one is not forced.
  handler->on_displays({DisplayInfo{7, "内建显示器", 2560, 1600, 2, false},
                        DisplayInfo{9, "外接", 1920, 1080, 1, true}});
  ASSERT_TRUE(wait_until([] { return current()->native().control(1)->items.size() == 2; }));
  EXPECT_TRUE(current()->native().control(1)->enabled);
  EXPECT_EQ(current()->native().control(1)->selected, 0);
  EXPECT_EQ(current()->native().control(1)->items[0], "1. 内建显示器 · 2560×1600");
  // Choosing the first display from the menu selects it on the host.
  click(10 + 90, 22);
  click(10 + 90, 37 + 12);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(session->mutex);
    return !session->controls.empty();
  }));
  EXPECT_EQ(session->controls.back(), RemoteControl(SelectDisplay{7}));
  EXPECT_EQ(current()->input_view().picture_size(),
            (std::pair<std::uint32_t, std::uint32_t>(0, 0)));
}

TEST_F(ViewerWindowTest, CombinationMenuSendsTheKeys) {
  click(286 + 50, 22);
  click(286 + 50, 37 + 5 * 24 + 12);  // "⌘⇧3"
  ASSERT_TRUE(wait_inputs(2));
  std::vector<InputEvent> expected = {Key{20, true, 0x120000}, Key{20, false, 0}};
  EXPECT_EQ(sent(), expected);
}

TEST_F(ViewerWindowTest, DisconnectButtonEndsTheViewerAndClosesTheWindow) {
  click(998 + 36, 22);
  ASSERT_TRUE(wait_until([] { return current() == nullptr; }));
  std::vector<std::string> closed = {"user_disconnect"};
  EXPECT_EQ(session->closed_with, closed);
  EXPECT_EQ(session->controls.back(), RemoteControl(End{"user_disconnect"}));
}

TEST_F(ViewerWindowTest, PointerInputIsNormalisedAndNeedsAPicture) {
  click(540, 44 + 300);  // no picture yet
  settle();
  EXPECT_EQ(inputs(), 0u);
  show_picture();
  // 160 × 96 shown 1012.5 × 607.5 with 33.75 free on each side.
  click(10, 44 + 300);      // outside: the down is dropped, so is its up
  click(540, 44 + 304, 1);  // the middle
  click(540, 44 + 304, 4);  // wheel up
  auto clicks = [this] {
    std::vector<InputEvent> out;
    for (const auto& e : sent()) {
      if (!std::holds_alternative<PointerMove>(e)) {
        out.push_back(e);
      }
    }
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return clicks().size() >= 3; }));
  auto in = clicks();
  ASSERT_EQ(in.size(), 3u);
  auto down = std::get<Button>(in[in.size() - 3]);
  EXPECT_EQ(down.button, MouseButton::left);
  EXPECT_TRUE(down.down);
  EXPECT_NEAR(down.x, 0.5, 0.002);
  EXPECT_NEAR(down.y, 0.5, 0.003);
  EXPECT_FALSE(std::get<Button>(in[in.size() - 2]).down);
  EXPECT_EQ(in.back(), InputEvent(Scroll{0, 1, false}));
  for (const auto& event : in) {
    if (auto* b = std::get_if<Button>(&event)) {
      EXPECT_GT(b->x, 0.0f);
    }
  }
}

TEST_F(ViewerWindowTest, KeysBecomeMacKeyCodesAndText) {
  tap(XK_a);
  tap(XK_Left);
  key(XK_Control_L, true);
  tap(XK_c);
  key(XK_Control_L, false);
  key(XK_Shift_L, true);
  key(XK_Shift_L, false);
  ASSERT_TRUE(wait_inputs(9));
  std::vector<InputEvent> expected = {Text{"a"},
                                      Key{123, true, 0},
                                      Key{123, false, 0},
                                      Key{59, true, 0x40000},
                                      Key{8, true, 0x40000},
                                      Key{8, false, 0x40000},
                                      Key{59, false, 0},
                                      Key{56, true, 0x20000},
                                      Key{56, false, 0}};
  EXPECT_EQ(sent(), expected);
}

// An input method server (ibus with its pinyin engine, over XIM) on the display: what is being
// composed stays local, and only the committed text goes out.
class ViewerWindowInputMethodTest : public ViewerWindowTest {
 protected:
  void before_window() override {
    // What the application sets at start; the input method needs a UTF-8 character type.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    ::setenv("XMODIFIERS", "@im=ibus", 1);
    ::setenv("DISPLAY", xvfb->name().c_str(), 1);
    ibus = std::make_unique<testing_support::ChildProcess>(std::vector<std::string>{
        "/bin/sh", std::string(QM_TEST_DATA_DIR) + "/../support/ibus_pinyin.sh"});
    ASSERT_EQ(ibus->read_line(std::chrono::seconds(60)), "ready");
    ASSERT_TRUE(wait_until([this] { return xim_server_registered(); }));
  }
  void TearDown() override {
    ViewerWindowTest::TearDown();
    if (ibus != nullptr) {
      ibus->close_stdin();
      (void)ibus->read_line(std::chrono::seconds(20));  // it has cleaned up when its output ends
    }
    ::unsetenv("XMODIFIERS");
    std::setlocale(LC_CTYPE, "C");
  }
  bool xim_server_registered() {
    Atom servers = XInternAtom(peer, "XIM_SERVERS", True);
    if (servers == 0) {
      return false;
    }
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(peer, DefaultRootWindow(peer), servers, 0, 64, False, AnyPropertyType, &type,
                       &format, &n, &after, &data);
    if (data != nullptr) {
      XFree(data);
    }
    return n > 0;
  }
  void type(std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) {
      tap(k);
    }
  }
  static bool composing() { return current()->input_view().has_marked_text(); }

  std::unique_ptr<testing_support::ChildProcess> ibus;
};

TEST_F(ViewerWindowInputMethodTest, ComposedTextGoesOutOnceWhenCommitted) {
  ASSERT_TRUE(current()->native().has_input_method());
  type({XK_n, XK_i, XK_h, XK_a, XK_o});
  ASSERT_TRUE(wait_until(
      [] { return composing() && current()->input_view().selected_range().first == 2; }));
  EXPECT_TRUE(sent().empty());
  tap(XK_space);
  // The server commits in its own time: wait for the text before the next key.
  ASSERT_TRUE(wait_inputs(1));
  // Left, which the input method passes on, marks the end of what typing sent.
  tap(XK_Left);
  ASSERT_TRUE(wait_inputs(3));
  EXPECT_EQ(sent(), (std::vector<InputEvent>{Text{"你好"}, Key{123, true, 0}, Key{123, false, 0}}));
  EXPECT_FALSE(composing());
}

TEST_F(ViewerWindowInputMethodTest, PauseDropsTheCompositionUnsent) {
  type({XK_n, XK_i});
  ASSERT_TRUE(wait_until(composing));
  handler->on_control(Paused{"local_activity"});
  ASSERT_TRUE(wait_until([] { return !composing() && current()->native().banner_visible(); }));
  handler->on_control(Resumed{});
  ASSERT_TRUE(wait_until([] { return !current()->native().banner_visible(); }));
  // Typing starts afresh: nothing of the dropped composition is committed with it.
  type({XK_n, XK_i, XK_h, XK_a, XK_o, XK_space});
  ASSERT_TRUE(wait_inputs(1));
  tap(XK_Left);
  ASSERT_TRUE(wait_inputs(3));
  EXPECT_EQ(sent(), (std::vector<InputEvent>{Text{"你好"}, Key{123, true, 0}, Key{123, false, 0}}));
}

TEST_F(ViewerWindowTest, ClosingTheWindowEndsTheViewer) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(peer, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(peer, "WM_DELETE_WINDOW", False));
  XSendEvent(peer, window, False, NoEventMask, &e);
  XFlush(peer);
  ASSERT_TRUE(wait_until([] { return current() == nullptr; }));
  EXPECT_EQ(session->closed_with, std::vector<std::string>{"window_closed"});
}

TEST_F(ViewerWindowTest, DecodingFailuresAskForAKeyframeAtMostEvery500ms) {
  using namespace std::chrono_literals;
  auto t = std::chrono::steady_clock::now();
  current()->now = [&t] { return t; };
  current()->decode_failed();
  t += 100ms;
  current()->decode_failed();
  EXPECT_EQ(session->keyframes, 1);
  t += 450ms;
  current()->decode_failed();
  EXPECT_EQ(session->keyframes, 2);
  show_picture();  // a shown picture lifts the limit
  current()->decode_failed();
  EXPECT_EQ(session->keyframes, 3);
}

TEST_F(ViewerWindowTest, DamageFoundWhileDecodingAsksForAKeyframe) {
  show_picture();
  // A keyframe cut short: accepted, then rejected on the decoding thread, whose notice comes
  // back to the window through the main queue.
  auto damaged = host::testing::encoded_stream(160, 96, 1)[0];
  damaged.data.resize(damaged.data.size() * 2 / 5);
  handler->on_video(damaged);
  ASSERT_TRUE(wait_until([this] {
    std::lock_guard lock(session->mutex);
    return session->keyframes >= 1;
  }));
  EXPECT_NE(current()->decoder().layer()->status(), mac::display_layer::LayerStatus::kFailed);
}

TEST(ViewerWindowTexts, StatusAndDisplayItems) {
  EXPECT_EQ(stats_text(12, 3800, true), "延迟 12ms · 3.8 Mbps · 中继");
  EXPECT_EQ(stats_text(0, 0, false), "延迟 0ms · 0.0 Mbps · 直连");
  EXPECT_EQ(display_item(2, DisplayInfo{1, "外接", 1920, 1080, 1, false}), "2. 外接 · 1920×1080");
}

}  // namespace
}  // namespace quillmere::remote_desktop::viewer::window_macos

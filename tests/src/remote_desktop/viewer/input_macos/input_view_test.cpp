// The input view's arithmetic and key rules, without a display.
#include "src/remote_desktop/viewer/input_macos/input_view.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "tests/src/remote_desktop/viewer/handler/scripted_session.hpp"

namespace quillmere::remote_desktop::viewer::input_macos {
namespace {

using mac::viewer_window::ButtonInput;
using mac::viewer_window::KeyInput;
using mac::viewer_window::MotionInput;

struct InputViewTest : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(handler->attach(session)); }
  std::shared_ptr<testing::ScriptedSession> session = std::make_shared<testing::ScriptedSession>();
  std::shared_ptr<ViewerHandler> handler = std::make_shared<ViewerHandler>("s", false);
  InputView view{handler};
};

TEST_F(InputViewTest, PositionsFollowTheAspectFit) {
  struct Case {
    const char* name;
    double x, y;
    bool clamp;
    std::optional<std::pair<float, float>> expected;
  };
  // 1920 × 1080 in 1000 × 500: shown 888.9 wide with 55.6 free on each side.
  view.set_picture_size(1920, 1080);
  const Case cases[] = {
      {"centre", 500, 250, false, std::pair{0.5f, 0.5f}},
      {"left border, unclamped", 20, 250, false, std::nullopt},
      {"left border, clamped", 20, 250, true, std::pair{0.0f, 0.5f}},
      {"top left of the picture", 55.5556, 0, false, std::pair{0.0f, 0.0f}},
      {"right border, clamped", 990, 499, true, std::pair{1.0f, 0.998f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto at = view.position(c.x, c.y, 1000, 500, c.clamp);
    ASSERT_EQ(at.has_value(), c.expected.has_value());
    if (at) {
      EXPECT_NEAR(at->first, c.expected->first, 1e-3);
      EXPECT_NEAR(at->second, c.expected->second, 1e-3);
    }
  }
  EXPECT_FALSE(view.position(500, 250, 0, 500, true));
  view.set_picture_size(0, 0);
  EXPECT_FALSE(view.position(500, 250, 1000, 500, true));
}

TEST_F(InputViewTest, ADragOverTheBorderSendsTheEdge) {
  view.set_picture_size(1920, 1080);
  view.button(ButtonInput{1, true, 0}, 20, 250, 1000, 500);  // outside: dropped
  view.button(ButtonInput{3, true, 0}, 500, 250, 1000, 500);
  view.motion(MotionInput{mac::viewer_window::kButton3Mask}, 20, 250, 1000, 500);
  view.motion(MotionInput{0}, 20, 250, 1000, 500);           // plain move outside: dropped
  view.button(ButtonInput{4, true, 0}, 20, 250, 1000, 500);  // wheel over the border
  view.button(ButtonInput{5, true, 0}, 500, 250, 1000, 500);
  std::vector<InputEvent> expected = {Button{MouseButton::right, true, 0.5f, 0.5f},
                                      PointerMove{0.0f, 0.5f}, Scroll{0, -1, false}};
  EXPECT_EQ(session->inputs, expected);
}

TEST_F(InputViewTest, ModifierKeysAndCommandCombinations) {
  using K = KeyInput;
  view.key(K{XK_Caps_Lock, true, 0, ""});                               // switched on
  view.key(K{XK_Caps_Lock, false, mac::viewer_window::kLockMask, ""});  // release: nothing
  view.key(K{XK_Caps_Lock, true, mac::viewer_window::kLockMask, ""});   // switched off
  view.key(K{XK_Super_L, true, 0, ""});
  view.key(K{XK_comma, true, mac::viewer_window::kMod4Mask, ","});  // ⌘, stays local
  view.key(K{XK_c, true, mac::viewer_window::kMod4Mask, "c"});
  view.key(K{XK_c, false, mac::viewer_window::kMod4Mask, "c"});  // its down was released
  view.key(K{XK_Super_L, false, mac::viewer_window::kMod4Mask, ""});
  view.key(K{XK_Escape, true, 0, "\x1b"});  // a direct key, never text
  view.key(K{XK_udiaeresis, true, 0, "ü"});
  std::vector<InputEvent> expected = {
      Key{57, true, 0x10000},  Key{57, false, 0}, Key{55, true, 0x100000}, Key{8, true, 0x100000},
      Key{8, false, 0x100000}, Key{55, false, 0}, Key{53, true, 0},        Text{"ü"}};
  EXPECT_EQ(session->inputs, expected);
}

TEST_F(InputViewTest, NothingIsTypedWhileInputIsBlocked) {
  ASSERT_TRUE(handler->set_view_only(true));
  view.key(KeyInput{XK_a, true, 0, "a"});
  view.key(KeyInput{XK_c, true, mac::viewer_window::kControlMask, "\x03"});
  EXPECT_EQ(session->inputs, std::vector<InputEvent>{ReleaseAll{}});
}

TEST_F(InputViewTest, MarkedTextCountsUtf16UnitsAndEndsWithInsertedText) {
  struct Case {
    const char* name;
    mac::viewer_window::Composition composition;
    bool marked;
    std::pair<unsigned, unsigned> selected;
  };
  const Case cases[] = {
      {"two characters, caret at the end", {"你好", 2}, true, {2, 0}},
      {"caret inside", {"你好", 1}, true, {1, 0}},
      {"beyond the Basic Multilingual Plane counts 2", {"\U00020000a", 1}, true, {2, 0}},
      {"caret past the end is clamped", {"ni", 9}, true, {2, 0}},
      {"empty text unmarks", {"", 0}, false, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view.set_marked_text(c.composition);
    EXPECT_EQ(view.has_marked_text(), c.marked);
    EXPECT_EQ(view.selected_range(), c.selected);
  }
  // Composing, a direct key that the input method passed on goes out as a key; committed text
  // ends the composition.
  view.set_marked_text({"你", 1});
  view.key(KeyInput{XK_Return, true, 0, "\r"});
  view.key(KeyInput{0, true, 0, "你"});
  EXPECT_FALSE(view.has_marked_text());
  EXPECT_EQ(session->inputs, (std::vector<InputEvent>{Key{36, true, 0}, Text{"你"}}));
}

}  // namespace
}  // namespace quillmere::remote_desktop::viewer::input_macos

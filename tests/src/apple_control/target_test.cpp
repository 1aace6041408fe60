#include "src/apple_control/target.hpp"

#include <gtest/gtest.h>

#include "tests/src/apple_control/ui_fixture.hpp"

namespace ac = quillmere::apple_control;
using appkit::Rect;
using appkit::View;
using appkit::ViewKind;
using testing_support::add;
using testing_support::view;

namespace {

class Target : public ::testing::Test {
 protected:
  void TearDown() override { testing_support::clear_windows(); }

  // A window with the native-root marker unless `marked` is false.
  static appkit::Window& window(const std::string& title, double w, double h, bool marked = true) {
    auto win = std::make_shared<appkit::Window>(Rect{0, 0, w, h});
    win->title = title;
    auto content = view({0, 0, w, h});
    if (marked) {
      content->add_subview(view({0, 0, w, h}, "full-macos-native-root"));
    }
    win->set_content_view(content);
    appkit::application().windows.push_back(win);
    return *win;
  }

  static std::string chosen(ac::CaptureMode mode, std::optional<std::string> tag) {
    auto t = ac::target(mode, tag);
    if (!t) {
      return t.error().code;
    }
    const auto& title = t->window->title;
    return (title ? *title : "?") +
           (mode == ac::CaptureMode::webview ? "/" + t->root->identifier.value_or("") : "");
  }
};

TEST_F(Target, NativeWindowChoice) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> tag;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no window", [] {}, std::nullopt, "ui_not_ready"},
      {"first of equals wins",
       [] {
         window("a", 100, 100);
         window("b", 100, 100);
       },
       std::nullopt, "a"},
      {"larger wins among equals",
       [] {
         window("a", 100, 100);
         window("b", 200, 100);
       },
       std::nullopt, "b"},
      {"key beats larger",
       [] {
         window("a", 300, 300);
         window("b", 100, 100).key = true;
       },
       std::nullopt, "b"},
      {"normal level beats floating",
       [] {
         auto& a = window("a", 300, 300);
         a.level = 3;
         a.key = true;
         window("b", 100, 100).main = true;
       },
       std::nullopt, "b"},
      {"unmarked key window is ignored",
       [] {
         window("a", 100, 100);
         window("b", 300, 300, false).key = true;
       },
       std::nullopt, "a"},
      {"only unmarked windows", [] { window("a", 100, 100, false); }, std::nullopt, "ui_not_ready"},
      {"zero-size content is never a candidate", [] { window("a", 0, 100); }, std::nullopt,
       "ui_not_ready"},
      {"tag in the title beats window flags",
       [] {
         window("main window", 300, 300).key = true;
         window("settings panel", 100, 100);
       },
       "settings", "settings panel"},
      {"tag needs no marker", [] { window("plain", 100, 100, false); }, "plain", "plain"},
      {"tag that matches nothing", [] { window("a", 100, 100); }, "zzz", "invalid_params"},
      {"empty tag is no tag", [] { window("a", 100, 100); }, "", "a"},
      {"identifier equal beats title contains",
       [] {
         window("report", 100, 100);
         window("other", 100, 100).identifier = "report";
       },
       "report", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::clear_windows();
    c.arrange();
    EXPECT_EQ(chosen(ac::CaptureMode::native, c.tag), c.expected);
  }
}

TEST_F(Target, WebViewChoice) {
  auto& w = window("app", 400, 300);
  View& outer = add(*w.content_view(), view({0, 0, 300, 200}, "", ViewKind::web_view));
  outer.identifier = "outer";
  outer.title = "Inbox";
  outer.url = "https://example.test/mail";
  View& nested = add(outer, view({0, 0, 300, 200}, "", ViewKind::web_view));
  nested.identifier = "nested";
  View& small = add(*w.content_view(), view({0, 0, 50, 50}, "", ViewKind::web_view));
  small.identifier = "small";
  small.title = "mail settings";
  add(*w.content_view(), view({0, 0, 0, 50}, "", ViewKind::web_view)).identifier = "empty";

  EXPECT_EQ(chosen(ac::CaptureMode::webview, std::nullopt), "app/outer") << "the larger web view";
  EXPECT_EQ(chosen(ac::CaptureMode::webview, "nested"), "invalid_params")
      << "nested web views are not walked";
  EXPECT_EQ(chosen(ac::CaptureMode::webview, "small"), "app/small");
  EXPECT_EQ(chosen(ac::CaptureMode::webview, "mail"), "app/outer")
      << "address match (1) ties, larger wins";
  EXPECT_EQ(chosen(ac::CaptureMode::webview, "example.test"), "app/outer");
  EXPECT_EQ(chosen(ac::CaptureMode::native, "example.test"), "invalid_params")
      << "no addresses in native mode";
  testing_support::clear_windows();
  window("bare", 100, 100);
  EXPECT_EQ(chosen(ac::CaptureMode::webview, std::nullopt), "internal_error");
}

TEST_F(Target, GeometryVisibilityAndClips) {
  auto root = view({0, 0, 400, 300});
  root->flipped = true;
  View& faint = add(*root, view({0, 0, 10, 10}));
  const Rect clip = root->bounds();
  faint.alpha = 0.01;
  EXPECT_FALSE(ac::geometry(*root, faint, clip));
  faint.alpha = 0.011;
  EXPECT_TRUE(ac::geometry(*root, faint, clip));
  faint.layer = appkit::Layer{};
  faint.layer->opacity = 0.005;
  EXPECT_FALSE(ac::geometry(*root, faint, clip));

  auto doc = view({0, 0, 100, 1000});
  doc->flipped = true;
  View& row = add(*doc, view({0, 500, 100, 20}));
  auto scroll = appkit::make_scroll_view({10, 10, 100, 200}, doc);
  root->add_subview(scroll);
  View* clip_view = appkit::scroll_content_view(*scroll);
  const auto g = ac::geometry(*root, *clip_view, clip);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->clip, (Rect{10, 10, 100, 200})) << "the clip view shrinks the clip";
  const auto out_of_sight = ac::geometry(*root, row, g->clip);
  ASSERT_TRUE(out_of_sight) << "a view that does not clip is still walked";
  EXPECT_EQ(out_of_sight->visible.height, 0);
  // A zero-size container that does not clip still hands its clip on.
  View& empty = add(*root, view({50, 50, 0, 0}));
  const auto e = ac::geometry(*root, empty, clip);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->clip, clip);
  empty.clips_to_bounds = true;
  EXPECT_FALSE(ac::geometry(*root, empty, clip));
}

}  // namespace

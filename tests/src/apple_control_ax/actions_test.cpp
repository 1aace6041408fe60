#include <gtest/gtest.h>

#include "src/apple_control_ax/inspect.hpp"
#include "tests/src/apple_control/ui_fixture.hpp"

namespace ax = quillmere::apple_control::ax;
using appkit::AxObject;
using appkit::View;
using appkit::ViewKind;
using testing_support::add;
using testing_support::view;

namespace {

class Actions : public ::testing::Test {
 protected:
  void SetUp() override { dispatch::bind_main_thread(); }
  void TearDown() override { testing_support::clear_windows(); }

  static std::string code(const base::Result<base::Json>& r) { return r ? "ok" : r.error().code; }
};

TEST_F(Actions, SetAppearance) {
  testing_support::NativeWindow w;
  struct Case {
    base::Json appearance;
    std::string code;
    std::optional<std::string> result;
  };
  const std::vector<Case> cases = {
      {"dark", "ok", appkit::APPEARANCE_DARK},
      {"light", "ok", appkit::APPEARANCE_LIGHT},
      {"Dark", "invalid_params", appkit::APPEARANCE_LIGHT},
      {1, "invalid_params", appkit::APPEARANCE_LIGHT},
      {"dark", "ok", appkit::APPEARANCE_DARK},
      {"system", "ok", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appearance.dump());
    auto r = ax::run(base::Json{{"action", "setAppearance"}, {"appearance", c.appearance}});
    EXPECT_EQ(code(r), c.code);
    EXPECT_EQ(w.window->appearance, c.result);
  }
  EXPECT_EQ(code(ax::run(base::Json{{"action", "setAppearance"}})), "invalid_params");
}

TEST_F(Actions, NoNativeWindowIsNotReady) {
  EXPECT_EQ(code(ax::run(base::Json{{"action", "press"}, {"identifier", "x"}})), "ui_not_ready");
}

struct Clicks {
  int presses = 0;
  std::vector<appkit::Event> downs;
  std::vector<appkit::Event> ups;
};

View& clickable(View& root, Clicks& clicks, bool pressable) {
  View& b = add(root, view({10, 10, 80, 24}, "btn"));
  b.set_role("AXButton");
  if (pressable) {
    b.on_press = [&clicks] {
      ++clicks.presses;
      return true;
    };
  }
  b.on_mouse_down = [&clicks](const appkit::Event& e) { clicks.downs.push_back(e); };
  b.on_mouse_up = [&clicks](const appkit::Event& e) { clicks.ups.push_back(e); };
  return b;
}

TEST_F(Actions, PressClickAndDoubleClick) {
  struct Case {
    const char* action;
    bool pressable;
    bool trusted;
    std::string via;
    int presses;
    std::vector<int> click_counts;
  };
  const std::vector<Case> cases = {
      {"press", true, false, "accessibility", 1, {}},
      {"click", true, true, "window", 0, {1}},
      {"click", false, false, "window", 0, {1}},
      {"dblclick", true, false, "accessibility", 2, {}},
      {"dblclick", true, true, "window", 0, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.trusted ? " trusted" : "") +
                 (c.pressable ? " pressable" : ""));
    testing_support::clear_windows();
    testing_support::NativeWindow w;
    Clicks clicks;
    clickable(*w.root, clicks, c.pressable);
    base::Json req{{"action", c.action}, {"identifier", "btn"}};
    if (c.trusted) {
      req["trusted"] = true;
    }
    auto r = ax::run(req);
    ASSERT_TRUE(r.has_value()) << r.error().code;
    EXPECT_EQ(*r, (base::Json{{"ok", true}, {"via", c.via}}));
    EXPECT_EQ(clicks.presses, c.presses);
    ASSERT_EQ(clicks.downs.size(), c.click_counts.size());
    ASSERT_EQ(clicks.ups.size(), c.click_counts.size());
    for (std::size_t i = 0; i < c.click_counts.size(); ++i) {
      EXPECT_EQ(clicks.downs[i].click_count, c.click_counts[i]);
      EXPECT_EQ(clicks.downs[i].pressure, 1.0);
      EXPECT_EQ(clicks.ups[i].pressure, 0.0);
      EXPECT_EQ(clicks.downs[i].window_number, w.window->number());
      // The button's centre (50, 22 from the top) in window coordinates (origin bottom left).
      EXPECT_EQ(clicks.downs[i].location, (appkit::Point{50, 278}));
    }
  }
}

TEST_F(Actions, Refusals) {
  struct Case {
    const char* name;
    std::function<base::Json(View& root, View& button)> arrange;
  };
  const std::vector<Case> cases = {
      {"covered button",
       [](View& root, View&) {
         add(root, view({0, 0, 200, 200}));
         return base::Json{{"action", "press"}, {"identifier", "btn"}};
       }},
      {"disabled button",
       [](View&, View& b) {
         b.ax_enabled = false;
         return base::Json{{"action", "press"}, {"identifier", "btn"}};
       }},
      {"stale axId",
       [](View&, View&) {
         return base::Json{{"action", "press"}, {"axId", "ax-0000000000000000"}};
       }},
      {"stale axId with matching identifier",
       [](View&, View&) {
         return base::Json{
             {"action", "press"}, {"axId", "ax-0000000000000000"}, {"identifier", "btn"}};
       }},
      {"axId with another identifier",
       [](View&, View& b) {
         return base::Json{
             {"action", "press"}, {"axId", ax::identifier_for(&b)}, {"identifier", "other"}};
       }},
      {"hidden button",
       [](View&, View& b) {
         b.hidden = true;
         return base::Json{{"action", "press"}, {"identifier", "btn"}};
       }},
      {"unknown action",
       [](View&, View&) {
         return base::Json{{"action", "wiggle"}, {"identifier", "btn"}};
       }},
      {"action not a string",
       [](View&, View&) {
         return base::Json{{"action", 3}, {"identifier", "btn"}};
       }},
      {"neither axId nor identifier",
       [](View&, View&) {
         return base::Json{{"action", "press"}};
       }},
      {"setValue not settable",
       [](View&, View&) {
         return base::Json{{"action", "setValue"}, {"identifier", "btn"}, {"value", "x"}};
       }},
      {"scroll outside any scroll view",
       [](View&, View&) {
         return base::Json{{"action", "scroll"}, {"identifier", "btn"}};
       }},
      {"focus refused",
       [](View&, View&) {
         return base::Json{{"action", "focus"}, {"identifier", "btn"}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::clear_windows();
    testing_support::NativeWindow w;
    Clicks clicks;
    View& b = clickable(*w.root, clicks, true);
    const base::Json req = c.arrange(*w.root, b);
    EXPECT_EQ(code(ax::run(req)), "invalid_params");
    EXPECT_EQ(clicks.presses, 0);
    EXPECT_TRUE(clicks.downs.empty());
  }
}

TEST_F(Actions, AxIdAloneFindsTheView) {
  testing_support::NativeWindow w;
  Clicks clicks;
  View& b = clickable(*w.root, clicks, true);
  auto r = ax::run(base::Json{{"action", "press"}, {"axId", ax::identifier_for(&b)}});
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(clicks.presses, 1);
}

TEST_F(Actions, FocusBlurAndSetValue) {
  testing_support::NativeWindow w;
  View& form = add(*w.root, view({0, 0, 300, 100}, "form"));
  View& field = add(form, view({10, 10, 100, 20}, "", ViewKind::text_field));
  field.accepts_first_responder = true;
  field.value_settable = true;
  View& name = add(*w.root, view({0, 120, 100, 20}, "name-field", ViewKind::text_field));
  name.value_settable = true;
  View& pw = add(*w.root, view({0, 150, 100, 20}, "pw", ViewKind::text_field));
  pw.set_role("AXSecureTextField");
  pw.value_settable = true;

  auto focus = ax::run(base::Json{{"action", "focus"}, {"identifier", "form"}});
  EXPECT_EQ(*focus, (base::Json{{"ok", true}, {"via", "accessibility"}}));
  EXPECT_EQ(w.window->first_responder(), &field);
  EXPECT_TRUE(ax::run(base::Json{{"action", "blur"}, {"identifier", "form"}}).has_value());
  EXPECT_EQ(w.window->first_responder(), nullptr);

  auto set =
      ax::run(base::Json{{"action", "setValue"}, {"identifier", "name-field"}, {"value", "Ada"}});
  EXPECT_EQ(*set, (base::Json{{"ok", true}, {"via", "accessibility"}}));
  EXPECT_EQ(std::get<std::string>(*name.ax_value), "Ada");
  EXPECT_EQ(
      code(ax::run(base::Json{{"action", "setValue"}, {"identifier", "name-field"}, {"value", 5}})),
      "invalid_params");
  EXPECT_EQ(code(ax::run(base::Json{{"action", "setValue"}, {"identifier", "pw"}, {"value", "x"}})),
            "invalid_params");
  EXPECT_FALSE(pw.ax_value.has_value());
}

TEST_F(Actions, ScrollViewDistancesAndEnds) {
  testing_support::NativeWindow w;
  auto doc = view({0, 0, 200, 2000});
  doc->flipped = true;
  View& item = add(*doc, view({0, 1500, 100, 20}, "far-item"));
  add(*doc, view({0, 0, 100, 20}, "top-item"));
  add(*doc, view({150, 0, 20, 2000}, "column"));
  auto scroll = appkit::make_scroll_view({0, 0, 200, 100}, doc);
  w.root->add_subview(scroll);
  View* clip = appkit::scroll_content_view(*scroll);

  struct Case {
    base::Json request;
    bool scrolled;
    double y;
  };
  const std::vector<Case> cases = {
      {{{"direction", "down"}, {"px", 0}}, true, 1},
      {{{"direction", "down"}, {"px", 50}}, true, 51},
      {{{"direction", "up"}, {"px", "lots"}}, true, 0},
      {{{"direction", "down"}, {"px", 50000}}, true, 1900},
      {{{"direction", "down"}}, false, 1900},
      {{{"direction", "left"}}, false, 1900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    base::Json req = c.request;
    req["action"] = "scroll";
    req["identifier"] = "column";
    auto r = ax::run(req);
    ASSERT_TRUE(r.has_value()) << r.error().code;
    EXPECT_EQ(*r, (base::Json{{"ok", true}, {"scrolled", c.scrolled}}));
    EXPECT_EQ(clip->bounds_origin.y, c.y);
  }
  EXPECT_EQ(code(ax::run(base::Json{
                {"action", "scroll"}, {"identifier", "far-item"}, {"direction", "sideways"}})),
            "invalid_params");

  // Back to the top, then bring the far item into view.
  clip->bounds_origin = {0, 0};
  EXPECT_EQ(code(ax::run(base::Json{{"action", "scroll"}, {"identifier", "far-item"}})),
            "invalid_params")
      << "a view scrolled out of sight cannot be found";
  auto into = ax::run(
      base::Json{{"action", "scroll"}, {"identifier", "top-item"}, {"direction", "into-view"}});
  EXPECT_EQ(*into, (base::Json{{"ok", true}, {"scrolled", false}}));
  appkit::scroll_rect_to_visible(item, item.bounds());
  EXPECT_EQ(clip->bounds_origin.y, 1420);
}

TEST_F(Actions, FrameworkScrollContainerGetsWheelEvents) {
  testing_support::NativeWindow w;
  View& container = add(*w.root, view({0, 0, 200, 100}, "", ViewKind::framework));
  container.set_role("AXScrollArea");
  container.vertical_bar = 0.0;
  std::vector<appkit::Event> wheels;
  container.on_scroll_wheel = [&](const appkit::Event& e) {
    wheels.push_back(e);
    container.vertical_bar = std::min(1.0, *container.vertical_bar + 0.5);
  };
  add(container, view({0, 0, 100, 20}, "row"));
  auto down = ax::run(
      base::Json{{"action", "scroll"}, {"identifier", "row"}, {"direction", "down"}, {"px", 40.5}});
  EXPECT_EQ(*down, (base::Json{{"ok", true}, {"scrolled", true}}));
  ASSERT_EQ(wheels.size(), 1u);
  EXPECT_EQ(wheels[0].delta_y, -41);  // halves round away from zero
  EXPECT_EQ(wheels[0].delta_x, 0);
  // No horizontal bar: sideways scrolling is refused.
  EXPECT_EQ(
      code(ax::run(base::Json{{"action", "scroll"}, {"identifier", "row"}, {"direction", "left"}})),
      "invalid_params");
}

}  // namespace

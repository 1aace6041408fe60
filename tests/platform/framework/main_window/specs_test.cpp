// View descriptions as the bundle writes them, and the manifest's window style.

#include <gtest/gtest.h>

#include "platform/framework/main_window/view_spec.hpp"
#include "platform/framework/main_window/window_style.hpp"

namespace {

using framework::FunctionRef;
using framework::Value;
using framework::main_window::Frame;
using framework::main_window::Kind;
using framework::main_window::parse_view_spec;
using framework::main_window::window_style;

Value frame(double x, double y, double w, double h) {
  return Value::Object{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

FunctionRef listener() {
  return framework::make_native_function([](std::vector<Value>) {});
}

TEST(ViewSpec, ReadsWhatEachKindTakes) {
  auto button = parse_view_spec(Value::Object{{"kind", "button"},
                                              {"parent", 7},
                                              {"title", "Send"},
                                              {"frame", frame(1, 2, 30, 40)},
                                              {"background", "#2050c080"},
                                              {"onPress", listener()}},
                                std::nullopt);
  ASSERT_TRUE(button) << button.error().detail;
  EXPECT_EQ(button->kind, Kind::button);
  EXPECT_EQ(button->parent, 7u);
  EXPECT_EQ(button->title, "Send");
  EXPECT_EQ(button->frame->width, 30);
  EXPECT_DOUBLE_EQ(button->background->b, 0xc0 / 255.0);
  EXPECT_DOUBLE_EQ(button->background->a, 0x80 / 255.0);
  EXPECT_TRUE(button->on_press.has_value());

  // An update names only what changes; its kind comes from the view.
  auto update =
      parse_view_spec(Value::Object{{"checked", false}, {"hidden", Value()}}, Kind::checkbox);
  ASSERT_TRUE(update) << update.error().detail;
  EXPECT_EQ(update->checked, false);
  EXPECT_FALSE(update->hidden.has_value());  // undefined members are left out
}

TEST(ViewSpec, RefusesWhatItCannotUse) {
  struct Case {
    const char* name;
    Value spec;
    std::optional<Kind> existing;
    const char* detail;
  };
  const Case cases[] = {
      {"not an object", Value("button"), std::nullopt, "expected an object"},
      {"no kind", Value::Object{{"title", "x"}}, std::nullopt, "`kind`: is missing"},
      {"unknown kind", Value::Object{{"kind", "slider"}}, std::nullopt, "`kind`: expected one"},
      {"member of another kind", Value::Object{{"kind", "button"}, {"value", "x"}}, std::nullopt,
       "`value`: is not a member of a button view"},
      {"kind on update", Value::Object{{"kind", "text"}}, Kind::text, "`kind`: cannot change"},
      {"parent on update", Value::Object{{"parent", 1}}, Kind::text, "`parent`: cannot change"},
      {"frame without height",
       Value::Object{{"kind", "view"}, {"frame", Value::Object{{"x", 0}, {"y", 0}, {"width", 1}}}},
       std::nullopt, "`frame`: expected {x, y, width, height}"},
      {"negative width", Value::Object{{"kind", "view"}, {"frame", frame(0, 0, -1, 5)}},
       std::nullopt, "`frame`: width and height must not be negative"},
      {"infinite origin", Value::Object{{"kind", "view"}, {"frame", frame(INFINITY, 0, 1, 1)}},
       std::nullopt, "`frame`: expected"},
      {"short colour", Value::Object{{"kind", "view"}, {"background", "#12345"}}, std::nullopt,
       "`background`: expected"},
      {"bad hex digit", Value::Object{{"kind", "view"}, {"background", "#zz0000"}}, std::nullopt,
       "`background`: expected"},
      {"parent zero", Value::Object{{"kind", "view"}, {"parent", 0}}, std::nullopt,
       "`parent`: expected a view id"},
      {"fractional parent", Value::Object{{"kind", "view"}, {"parent", 1.5}}, std::nullopt,
       "`parent`: expected a view id"},
      {"checked as text", Value::Object{{"checked", "yes"}}, Kind::checkbox,
       "`checked`: expected a boolean"},
      {"listener not a function", Value::Object{{"onPress", "go"}}, Kind::button,
       "`onPress`: expected a function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = parse_view_spec(c.spec, c.existing);
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().code, "invalid_spec");
    EXPECT_EQ(spec.error().detail.rfind(c.detail, 0), 0u) << spec.error().detail;
  }
}

TEST(WindowStyle, ReadsTheManifestWindowSection) {
  auto defaults = window_style(base::Json::object());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->title, "quillmere");
  EXPECT_EQ(defaults->frame, Frame::standard);

  auto given = window_style(
      base::Json{{"window", {{"title", "Inbox"}, {"width", 800}, {"style", "borderless"}}}});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->title, "Inbox");
  EXPECT_EQ(given->width, 800);
  EXPECT_EQ(given->height, 720);  // not given: the default
  EXPECT_EQ(given->frame, Frame::borderless);

  struct Case {
    const char* name;
    base::Json window;
    const char* detail;
  };
  const Case bad[] = {
      {"not an object", base::Json::array(), "window"},
      {"title not text", {{"title", 3}}, "window.title"},
      {"zero width", {{"width", 0}}, "window.width"},
      {"huge height", {{"height", 20000}}, "window.height"},
      {"size as text", {{"width", "800"}}, "window.width"},
      {"unknown style", {{"style", "floating"}}, "window.style"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto style = window_style(base::Json{{"window", c.window}});
    ASSERT_FALSE(style);
    EXPECT_EQ(style.error().code, "invalid_manifest");
    EXPECT_EQ(style.error().detail, c.detail);
  }
}

}  // namespace

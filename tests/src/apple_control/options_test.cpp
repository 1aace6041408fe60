#include "src/apple_control/options.hpp"

#include <gtest/gtest.h>

namespace ac = quillmere::apple_control;
using framework::Value;

namespace {

const std::optional<std::string> DATA = std::string("/data/app");

TEST(RecordOptions, OnlyModeTakesDefaults) {
  auto o = ac::RecordOptions::parse(base::Json{{"mode", "native"}}, DATA);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->mode, ac::CaptureMode::native);
  EXPECT_EQ(o->fps, 30u);
  EXPECT_EQ(o->max_width, 1280u);
  EXPECT_EQ(o->max_seconds, 120u);
  EXPECT_FALSE(o->out_path || o->frame_tag || o->rect);
}

TEST(RecordOptions, Table) {
  struct Case {
    const char* name;
    base::Json extra;
    bool ok;
    std::optional<std::string> data_dir = DATA;
  };
  const std::vector<Case> cases = {
      {"fps 0", {{"fps", 0}}, false},
      {"fps 61", {{"fps", 61}}, false},
      {"fps 29.5", {{"fps", 29.5}}, false},
      {"fps 60.0", {{"fps", 60.0}}, true},
      {"fps null", {{"fps", nullptr}}, false},
      {"fps text", {{"fps", "30"}}, false},
      {"maxWidth 319", {{"maxWidth", 319}}, false},
      {"maxWidth 3841", {{"maxWidth", 3841}}, false},
      {"maxWidth 3840", {{"maxWidth", 3840}}, true},
      {"maxSeconds 0", {{"maxSeconds", 0}}, false},
      {"maxSeconds 301", {{"maxSeconds", 301}}, false},
      {"maxSeconds 300", {{"maxSeconds", 300}}, true},
      {"upper-case MP4", {{"outPath", "/tmp/a/clip.MP4"}}, true},
      {"mov", {{"outPath", "/tmp/a/clip.mov"}}, false},
      {"only the extension", {{"outPath", "/tmp/a/.mp4"}}, false},
      {"parent component", {{"outPath", "/tmp/a/../clip.mp4"}}, false},
      {"relative", {{"outPath", "clip.mp4"}}, false},
      {"empty outPath", {{"outPath", ""}}, false},
      {"NUL in outPath", {{"outPath", std::string("/tmp/a\0b.mp4", 13)}}, false},
      {"data dir prefix", {{"outPath", "${dataDir}/rec/clip.mp4"}}, true},
      {"data dir prefix, second slash", {{"outPath", "${dataDir}//rec/clip.mp4"}}, false},
      {"data dir prefix, no data dir",
       {{"outPath", "${dataDir}/rec/clip.mp4"}},
       false,
       std::nullopt},
      {"empty frameTag", {{"frameTag", ""}}, false},
      {"frameTag", {{"frameTag", "main"}}, true},
      {"rect object with extra member",
       {{"rect", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}, {"z", 1}}}},
       true},
      {"rect array", {{"rect", {0, 0, 10, 10}}}, true},
      {"rect array of three", {{"rect", {0, 0, 10}}}, false},
      {"rect zero width", {{"rect", {0, 0, 0, 10}}}, false},
      {"rect negative x", {{"rect", {-1, 0, 10, 10}}}, false},
      {"rect member missing", {{"rect", {{"x", 0}, {"y", 0}, {"width", 10}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json opts = c.extra;
    opts["mode"] = "webview";
    auto o = ac::RecordOptions::parse(opts, c.data_dir);
    EXPECT_EQ(o.has_value(), c.ok);
    if (!o) {
      EXPECT_EQ(o.error().code, "invalid_params");
    }
  }
  for (const base::Json& bad : {base::Json{{"mode", "dark"}}, base::Json{{"mode", nullptr}},
                                base::Json::object(), base::Json::array()}) {
    EXPECT_FALSE(ac::RecordOptions::parse(bad, DATA).has_value()) << bad.dump();
  }
  EXPECT_EQ(*ac::RecordOptions::parse(
                 base::Json{{"mode", "native"}, {"outPath", "${dataDir}/rec/clip.mp4"}}, DATA)
                 ->out_path,
            "/data/app/rec/clip.mp4");
}

ac::CaptureOptions shot(std::string out_path) {
  ac::CaptureOptions o;
  o.out_path = std::move(out_path);
  return o;
}

TEST(CaptureDestination, Table) {
  struct Case {
    const char* name;
    ac::CaptureOptions options;
    std::optional<std::string> path;  // none: invalid_params
  };
  auto with = [](ac::CaptureOptions o, auto change) {
    change(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"absolute without png", shot("/tmp/a/picture"), "/tmp/a/picture"},
      {"trailing slash", shot("/tmp/a/"), std::nullopt},
      {"dot name", shot("/tmp/a/."), std::nullopt},
      {"relative", shot("a.png"), std::nullopt},
      {"parent", shot("/tmp/../a.png"), std::nullopt},
      {"prefix only", shot("${dataDir}/"), std::nullopt},
      {"prefix", shot("${dataDir}/x.png"), "/data/app/x.png"},
      {"maxWidth 0", with(shot("/tmp/a.png"), [](auto& o) { o.max_width = 0; }), std::nullopt},
      {"negative rect",
       with(shot("/tmp/a.png"),
            [](auto& o) {
              o.rect = ac::CaptureRect{-1, 0, 5, 5};
            }),
       std::nullopt},
      {"empty rect",
       with(shot("/tmp/a.png"),
            [](auto& o) {
              o.rect = ac::CaptureRect{0, 0, 0, 5};
            }),
       std::nullopt},
      {"NaN rect",
       with(shot("/tmp/a.png"),
            [](auto& o) {
              o.rect = ac::CaptureRect{0, 0, NAN, 5};
            }),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.options.destination(DATA);
    EXPECT_EQ(p.has_value(), c.path.has_value());
    if (p && c.path) {
      EXPECT_EQ(*p, *c.path);
    }
  }
  EXPECT_FALSE(shot("").destination(std::nullopt).has_value());
}

TEST(CaptureDestination, DefaultNamesCountUp) {
  // The first default name of the process carries 0; names made in one millisecond differ.
  auto first = shot("").destination(DATA);
  auto second = shot("").destination(DATA);
  ASSERT_TRUE(first && second);
  const std::string prefix = "/data/app/ui-control/shots/shot-";
  ASSERT_EQ(first->rfind(prefix, 0), 0u);
  EXPECT_EQ(first->substr(first->size() - 6), "-0.png");
  EXPECT_EQ(second->substr(second->size() - 6), "-1.png");
  const std::string ms = first->substr(prefix.size(), first->size() - prefix.size() - 6);
  EXPECT_FALSE(ms.empty());
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos);
}

Value object(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(Value::Object(members));
}

TEST(CaptureConversions, ErrorsAndValues) {
  const Value rect = object({{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}});
  struct Case {
    const char* name;
    Value arg;
    std::string error;  // empty: converts
  };
  const std::vector<Case> cases = {
      {"not an object", Value("x"), "expected an object"},
      {"no mode", object({}), "`mode` is missing"},
      {"null mode", object({{"mode", Value(framework::Null{})}}), "`mode` is missing"},
      {"dark mode", object({{"mode", "dark"}}), "`mode`: expected one of \"webview\" | \"native\""},
      {"null outPath", object({{"mode", "native"}, {"outPath", Value(framework::Null{})}}),
       "`outPath` is missing"},
      {"number outPath", object({{"mode", "native"}, {"outPath", 3}}),
       "`outPath`: expected a string"},
      {"rect without height",
       object({{"mode", "native"}, {"rect", object({{"x", 1}, {"y", 2}, {"width", 3}})}}),
       "`rect`: `height` is missing"},
      {"rect with text x",
       object({{"mode", "native"},
               {"rect", object({{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}})}}),
       "`rect`: `x`: expected a number"},
      {"negative maxWidth", object({{"mode", "native"}, {"maxWidth", -1}}),
       "`maxWidth`: expected an unsigned 32-bit integer"},
      {"number frameTag", object({{"mode", "native"}, {"frameTag", 1}}),
       "`frameTag`: expected a string"},
      {"full",
       object({{"mode", "webview"},
               {"rect", rect},
               {"maxWidth", 640},
               {"frameTag", "t"},
               {"appearance", "dark"}}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = ac::capture_args_from_value(c.arg);
    if (c.error.empty()) {
      ASSERT_TRUE(o.has_value()) << o.error();
      EXPECT_EQ(o->out_path, "");
      EXPECT_EQ(o->mode, ac::CaptureMode::webview);
      EXPECT_EQ(o->rect->height, 4);
      EXPECT_EQ(*o->max_width, 640u);
      EXPECT_EQ(*o->appearance, "dark");
    } else {
      ASSERT_FALSE(o.has_value());
      EXPECT_EQ(o.error(), c.error);
    }
  }
  // Without the outPath relaxation the property is required.
  EXPECT_EQ(ac::capture_options_from_value(object({{"mode", "native"}})).error(),
            "`outPath` is missing");
  const std::string expectation = "one of \"webview\" | \"native\"";
  EXPECT_EQ(expectation.size(), 27u);
  EXPECT_EQ(ac::capture_mode_from_value(Value(3)).error(), "expected " + expectation);
}

TEST(CaptureConversions, ScreenshotToValue) {
  ac::Screenshot s{"/p.png", std::string(64, 'a'), {10, 20}, {20, 40}, 2};
  const base::Json j = ac::to_value(s).to_json();
  EXPECT_EQ(j, (base::Json{{"path", "/p.png"},
                           {"sha256", std::string(64, 'a')},
                           {"logicalSize", {{"width", 10}, {"height", 20}}},
                           {"pixelSize", {{"width", 20}, {"height", 40}}},
                           {"scaleFactor", 2}}));
}

}  // namespace

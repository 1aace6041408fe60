#include "src/remote_desktop/messages_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace quillmere::remote_desktop {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

base::Json parse(const std::string& text) {
  auto value = base::parse_json_strict(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : base::Json();
}

template <class T>
std::string write(const T& message) {
  return base::dump_compact(to_json(message));
}

TEST(MessagesJson, WritesKeysInByteOrderAndFloatsShortestAsDoubles) {
  struct Case {
    std::string expected, actual;
  };
  const Case cases[] = {
      {R"({"button":"left","down":true,"kind":"button","x":0.5,"y":0.25})",
       write(InputEvent{Button{MouseButton::left, true, 0.5f, 0.25f}})},
      {R"({"button":"middle","down":false,"kind":"button","x":0.0,"y":1.0})",
       write(InputEvent{Button{MouseButton::middle, false, 0, 1}})},
      {R"({"dx":0.25,"dy":-3.0,"kind":"scroll","precise":true})",
       write(InputEvent{Scroll{0.25f, -3, true}})},
      // 0.1f widened: the double nearest the float, not the double nearest 0.1.
      {R"({"kind":"pointer_move","x":0.10000000149011612,"y":null})",
       write(InputEvent{PointerMove{0.1f, kNaN}})},
      {R"({"dx":null,"dy":null,"kind":"scroll","precise":false})",
       write(InputEvent{Scroll{kInf, -kInf, false}})},
      {R"({"down":true,"keycode":65535,"kind":"key","modifiers":4294967295})",
       write(InputEvent{Key{65535, true, 4294967295u}})},
      {"{\"kind\":\"text\",\"text\":\"\\\"\\\\\\n\xe4\xbd\xa0\"}",
       write(InputEvent{Text{"\"\\\n\xe4\xbd\xa0"}})},
      {R"({"kind":"release_all"})", write(InputEvent{ReleaseAll{}})},
      {R"({"kind":"start","view_only":true})", write(RemoteControl{Start{true}})},
      {R"({"kind":"list_displays"})", write(RemoteControl{ListDisplays{}})},
      {R"({"id":4294967295,"kind":"select_display"})",
       write(RemoteControl{SelectDisplay{4294967295u}})},
      {R"({"kind":"paused","reason":"local_input"})", write(RemoteControl{Paused{"local_input"}})},
      {R"({"height":1080,"id":3,"name":"Main","primary":true,"scale":2.0,"width":1920})",
       write(DisplayInfo{3, "Main", 1920, 1080, 2, true})},
      {R"({"height":0,"id":0,"name":"","primary":false,"scale":1.25,"width":0})",
       write(DisplayInfo{0, "", 0, 0, 1.25f, false})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(MessagesJson, ReadsInputEventsStrictlyByField) {
  struct Case {
    const char* text;
    std::optional<InputEvent> expected;
  };
  const Case cases[] = {
      {R"({"kind":"release_all","extra":1})", ReleaseAll{}},
      {R"({"kind":"button","button":"left","down":true,"x":1})", std::nullopt},
      {R"({"kind":"button","button":"left","down":true,"x":1,"y":0})",
       Button{MouseButton::left, true, 1.0f, 0.0f}},
      {R"({"kind":"button","button":{"right":null},"down":false,"x":0.5,"y":2.5})",
       Button{MouseButton::right, false, 0.5f, 2.5f}},
      {R"({"kind":"button","button":"Left","down":true,"x":0,"y":0})", std::nullopt},
      {R"({"kind":"button","button":0,"down":true,"x":0,"y":0})", std::nullopt},
      {R"({"kind":"button","button":{"left":1},"down":true,"x":0,"y":0})", std::nullopt},
      {R"({"kind":"button","button":{"left":null,"right":null},"down":true,"x":0,"y":0})",
       std::nullopt},
      {R"({"kind":"button","button":"left","down":1,"x":0,"y":0})", std::nullopt},
      {R"({"kind":"button","button":"left","down":true,"x":"0","y":0})", std::nullopt},
      {R"({"kind":"button","button":"left","down":true,"x":null,"y":0})", std::nullopt},
      {R"({"kind":"key","keycode":70000,"down":true,"modifiers":0})", std::nullopt},
      {R"({"kind":"key","keycode":-1,"down":true,"modifiers":0})", std::nullopt},
      {R"({"kind":"key","keycode":1.5,"down":true,"modifiers":0})", std::nullopt},
      {R"({"kind":"key","keycode":1.0,"down":true,"modifiers":0})", std::nullopt},
      {R"({"kind":"key","keycode":1e1,"down":true,"modifiers":0})", std::nullopt},
      {R"({"kind":"key","keycode":65535,"down":false,"modifiers":4294967295})",
       Key{65535, false, 4294967295u}},
      {R"({"kind":"key","keycode":1,"down":false,"modifiers":4294967296})", std::nullopt},
      {R"({"kind":"scroll","dx":-1e3,"dy":0.1,"precise":false})", Scroll{-1000.0f, 0.1f, false}},
      {R"({"kind":"text","text":"hi"})", Text{"hi"}},
      {R"({"kind":"text","text":7})", std::nullopt},
      {R"({"kind":"pointer_move","x":0.25,"y":0.75})", PointerMove{0.25f, 0.75f}},
      {R"({"kind":"Pointer_move","x":0.25,"y":0.75})", std::nullopt},
      {R"({"kind":5})", std::nullopt},
      {R"({"x":0.25,"y":0.75})", std::nullopt},
      {R"("release_all")", std::nullopt},
      {R"(null)", std::nullopt},
      // Array form: kind, then the fields in declaration order.
      {R"(["button","middle",true,0.5,0.25])", Button{MouseButton::middle, true, 0.5f, 0.25f}},
      {R"(["button","middle",true,0.5])", std::nullopt},
      {R"(["release_all"])", ReleaseAll{}},
      {R"(["release_all",1])", std::nullopt},
      {R"([])", std::nullopt},
      {R"([3,1])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto event = input_event_from_json(parse(c.text));
    ASSERT_EQ(event.has_value(), c.expected.has_value());
    if (event) {
      EXPECT_EQ(*event, *c.expected);
    } else {
      EXPECT_EQ(event.error().code, "invalid_message");
    }
  }
}

TEST(MessagesJson, ReadsControls) {
  struct Case {
    const char* text;
    std::optional<RemoteControl> expected;
  };
  const Case cases[] = {
      {R"({"kind":"resumed"})", Resumed{}},
      {R"({"kind":"list_displays","id":[1]})", ListDisplays{}},
      {R"({"kind":"start","view_only":true})", Start{true}},
      {R"({"kind":"Start","view_only":true})", std::nullopt},
      {R"({"kind":"start"})", std::nullopt},
      {R"({"kind":"set_view_only","view_only":"false"})", std::nullopt},
      {R"({"kind":"select_display","id":4294967295})", SelectDisplay{4294967295u}},
      {R"({"kind":"select_display","id":4294967296})", std::nullopt},
      {R"({"kind":"end","reason":"user_disconnect"})", End{"user_disconnect"}},
      {R"({"kind":"paused","reason":null})", std::nullopt},
      {R"(["select_display",2])", SelectDisplay{2}},
      {R"(["select_display"])", std::nullopt},
      {R"(["select_display",2,3])", std::nullopt},
      {R"(["resumed"])", Resumed{}},
      {R"({"kind":"button","button":"left","down":true,"x":0,"y":0})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto control = remote_control_from_json(parse(c.text));
    ASSERT_EQ(control.has_value(), c.expected.has_value());
    if (control) {
      EXPECT_EQ(*control, *c.expected);
    }
  }
}

TEST(MessagesJson, ReadsDisplayInfo) {
  struct Case {
    const char* text;
    std::optional<DisplayInfo> expected;
  };
  const DisplayInfo main{1, "Main", 1920, 1080, 2, true};
  const Case cases[] = {
      {R"({"id":1,"name":"Main","width":1920,"height":1080,"scale":2,"primary":true})", main},
      {R"({"id":1,"name":"Main","width":1920,"height":1080,"scale":2.0,"primary":true,"refresh":60})",
       main},
      {R"({"id":1,"name":"Main","width":1920,"height":1080,"scale":2})", std::nullopt},
      {R"({"id":1,"name":"Main","width":-1920,"height":1080,"scale":2,"primary":true})",
       std::nullopt},
      {R"([1,"Main",1920,1080,2,true])", main},
      {R"([1,"Main",1920,1080,2])", std::nullopt},
      {R"(["Main",1,1920,1080,2,true])", std::nullopt},
      {R"("Main")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto display = display_info_from_json(parse(c.text));
    ASSERT_EQ(display.has_value(), c.expected.has_value());
    if (display) {
      EXPECT_EQ(*display, *c.expected);
    }
  }
}

TEST(MessagesJson, NumbersBecomeTheNearestFloat) {
  struct Case {
    base::Json number;
    float expected;
  };
  const double max = std::numeric_limits<float>::max();
  const Case cases[] = {
      {base::Json(0.1), 0.1f},
      {base::Json(std::uint64_t{18446744073709551615u}), 18446744073709551615.0f},
      {base::Json(std::int64_t{-7}), -7.0f},
      {base::Json(max), std::numeric_limits<float>::max()},
      // Below the midpoint to the next power of two still rounds down to the largest float.
      {base::Json(max + 0x1p102), std::numeric_limits<float>::max()},
      {base::Json(max + 0x1p103), kInf},
      {base::Json(-1e300), -kInf},
      {base::Json(1e-50), 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number.dump());
    base::Json value = {{"kind", "scroll"}, {"dx", c.number}, {"dy", 0}, {"precise", true}};
    auto event = input_event_from_json(value);
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<Scroll>(*event).dx, c.expected);
  }
}

TEST(MessagesJson, EveryWrittenMessageReadsBackInBothForms) {
  const InputEvent events[] = {PointerMove{0.1f, 1},
                               Button{MouseButton::right, true, 0.3f, 0.7f},
                               Scroll{-12.5f, 3e-7f, true},
                               Key{0x31, false, 0x120000},
                               Text{"\xe4\xbd\xa0\xe5\xa5\xbd \"x\""},
                               ReleaseAll{}};
  for (const auto& event : events) {
    SCOPED_TRACE(write(event));
    auto object = parse(write(event));
    EXPECT_EQ(input_event_from_json(object), event);
  }
  const RemoteControl controls[] = {Start{true},           ListDisplays{},        SelectDisplay{9},
                                    SetViewOnly{false},    Paused{"local_input"}, Resumed{},
                                    End{"user_disconnect"}};
  for (const auto& control : controls) {
    SCOPED_TRACE(write(control));
    EXPECT_EQ(remote_control_from_json(parse(write(control))), control);
  }
  const DisplayInfo display{5, "Side", 2560, 1440, 1.5f, false};
  EXPECT_EQ(display_info_from_json(parse(write(display))), display);

  // Array forms written by hand in declaration order read as the same messages.
  EXPECT_EQ(input_event_from_json(parse(R"(["key",49,false,1179648])")),
            (InputEvent{Key{0x31, false, 0x120000}}));
  EXPECT_EQ(display_info_from_json(parse(R"([5,"Side",2560,1440,1.5,false])")), display);
}

TEST(RemoteControlText, NamesTheVariantAndItsField) {
  struct Case {
    RemoteControl control;
    const char* expected;
  };
  const Case cases[] = {
      {Start{true}, "Start { view_only: true }"},
      {ListDisplays{}, "ListDisplays"},
      {SelectDisplay{3}, "SelectDisplay { id: 3 }"},
      {SetViewOnly{false}, "SetViewOnly { view_only: false }"},
      {Paused{"local_input"}, "Paused { reason: \"local_input\" }"},
      {Resumed{}, "Resumed"},
      {End{"user_disconnect"}, "End { reason: \"user_disconnect\" }"},
      {End{"a\"b\\c\n\t\x01\x7f\xc3\xa9"},
       "End { reason: \"a\\\"b\\\\c\\n\\t\\u{1}\\u{7f}\xc3\xa9\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_text(c.control), c.expected);
  }
}

}  // namespace
}  // namespace quillmere::remote_desktop

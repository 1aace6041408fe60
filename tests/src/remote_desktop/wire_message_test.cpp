#include "src/remote_desktop/wire_message.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "platform/base/json.hpp"
#include "platform/base/uuid.hpp"

namespace quillmere::remote_desktop::wire {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/remote_desktop/frames/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string encode_text(Message message) {
  auto bytes = Message::encode(std::move(message));
  EXPECT_TRUE(bytes) << bytes.error().code;
  return bytes ? std::string(base::as_text(*bytes)) : std::string();
}

// The frame with its request id's UUID replaced by `uuid`, after checking that the id is the
// operation, a colon and a lower-case version-4 UUID.
std::string with_uuid(const std::string& frame, const std::string& uuid) {
  auto value = base::parse_ordered_json_strict(frame);
  EXPECT_TRUE(value);
  const std::string id = (*value)["request_id"].get<std::string>();
  const std::string operation = (*value)["operation"].get<std::string>();
  EXPECT_EQ(id.substr(0, operation.size() + 1), operation + ":");
  const std::string drawn = id.substr(operation.size() + 1);
  EXPECT_TRUE(base::is_valid_uuid_v4(drawn)) << drawn;
  EXPECT_EQ(drawn.size(), 36u);
  std::string out = frame;
  out.replace(out.find(drawn), drawn.size(), uuid);
  return out;
}

std::string fixture_uuid(const std::string& fixture) {
  auto id = base::parse_json_strict(fixture)->at("request_id").get<std::string>();
  return id.substr(id.find(':') + 1);
}

Message control(RemoteControl c) {
  return Message{Message::Control{std::move(c)}};
}
Message input(InputEvent e) {
  return Message{Message::Input{std::move(e)}};
}
Message displays(std::vector<DisplayInfo> d) {
  return Message{Message::Displays{std::move(d)}};
}

TEST(WireMessage, EncodesByteExactRequestFrames) {
  struct Case {
    const char* fixture;
    Message message;
  };
  const Case cases[] = {
      {"select_display_request.json", control(SelectDisplay{2})},
      {"button_input_request.json", input(Button{MouseButton::left, true, 0.5f, 0.25f})},
      {"displays_request.json",
       displays({{1, "Built-in \xe6\x98\xbe\xe7\xa4\xba\xe5\x99\xa8", 1920, 1080, 2, true},
                 {7, "DELL U2720Q", 2560, 1440, 1, false}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string expected = read_fixture(c.fixture);
    EXPECT_EQ(with_uuid(encode_text(c.message), fixture_uuid(expected)), expected);
    EXPECT_EQ(Message::decode(expected), c.message);
  }
}

TEST(WireMessage, EncodesOperationAndParams) {
  struct Case {
    Message message;
    const char* operation;
    const char* params;
  };
  const Case cases[] = {
      {control(ListDisplays{}), "remote.list_displays", "{}"},
      {control(Resumed{}), "remote.resumed", "{}"},
      {control(SetViewOnly{false}), "remote.set_view_only", R"({"view_only":false})"},
      {control(Start{true}), "remote.start", R"({"view_only":true})"},
      {control(End{"user_disconnect"}), "remote.end", R"({"reason":"user_disconnect"})"},
      {input(Button{MouseButton::right, false, 2.5f, -1}), "remote.input",
       R"({"button":"right","down":false,"kind":"button","x":2.5,"y":-1.0})"},
      {input(ReleaseAll{}), "remote.input", R"({"kind":"release_all"})"},
      {displays({}), "remote.displays", R"({"displays":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    const std::string text = encode_text(c.message);
    const std::string expected = std::string(R"({"type":"request","version":1,"request_id":")") +
                                 c.operation + ":U\",\"operation\":\"" + c.operation +
                                 "\",\"params\":" + c.params + "}";
    EXPECT_EQ(with_uuid(text, "U"), expected);
  }
}

TEST(WireMessage, TwoEncodingsDifferOnlyInTheUuid) {
  const std::string a = encode_text(control(Paused{"local_input"}));
  const std::string b = encode_text(control(Paused{"local_input"}));
  EXPECT_NE(a, b);
  EXPECT_EQ(with_uuid(a, "U"), with_uuid(b, "U"));
}

TEST(WireMessage, EncodeRefusesWhatCannotTravel) {
  struct Case {
    const char* name;
    Message message;
    const char* code;
  };
  const Case cases[] = {
      {"pointer move", input(PointerMove{0.5f, 0.5f}), "invalid_input"},
      {"button x NaN", input(Button{MouseButton::left, true, kNaN, 0}), "invalid_input"},
      {"button y inf", input(Button{MouseButton::left, true, 0, kInf}), "invalid_input"},
      {"scroll dy -inf", input(Scroll{0, -kInf, true}), "invalid_input"},
      {"infinite scale", displays({{1, "a", 1, 1, 1, true}, {2, "b", 1, 1, kInf, false}}),
       "invalid_display"},
      {"NaN scale", displays({{1, "a", 1, 1, kNaN, true}}), "invalid_display"},
      {"text not UTF-8", input(Text{"\xff"}), "frame_encode_failed"},
      {"too large", input(Text{std::string(70000, 'a')}), "frame_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = Message::encode(c.message);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().code, c.code);
  }
}

TEST(WireMessage, FrameLimitIsExactly65536BytesBothWays) {
  // The request id has a fixed length, so the frame grows one byte per text byte.
  const std::size_t base_size = encode_text(input(Text{""})).size();
  const std::string fill(kMaxFrameBytes - base_size, 'w');
  auto at_limit = Message::encode(input(Text{fill}));
  ASSERT_TRUE(at_limit);
  ASSERT_EQ(at_limit->size(), kMaxFrameBytes);
  auto over = Message::encode(input(Text{fill + "w"}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "frame_too_large");

  const std::string text(base::as_text(*at_limit));
  EXPECT_EQ(Message::decode(text), input(Text{fill}));
  // The same frame with one byte of white space is refused by its length alone.
  EXPECT_EQ(Message::decode(text + " "), std::nullopt);
}

TEST(WireMessage, DecodesOnlyRemoteFramesThatReadWhole) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Message> expected;
  };
  const std::string uuid = ":6f1c2a9e-4b7d-4e21-9a3f-0c5d8e7b1a42";
  auto request = [&](const std::string& operation, const std::string& params) {
    return R"({"type":"request","version":1,"request_id":")" + operation + uuid +
           R"(","operation":")" + operation + R"(","params":)" + params + "}";
  };
  const Case cases[] = {
      {"event resumed", read_fixture("resumed_event.json"), control(Resumed{})},
      {"event null payload", read_fixture("resumed_event_null_payload.json"), std::nullopt},
      {"event no payload", R"({"type":"event","version":1,"seq":1,"event_type":"remote.resumed"})",
       std::nullopt},
      {"kind in params ignored", read_fixture("start_kind_override_request.json"),
       control(Start{true})},
      {"response displays", read_fixture("displays_response.json"), displays({})},
      {"response not ok",
       R"({"type":"response","version":1,"request_id":"remote.displays:x","ok":false,"result":{"displays":[]}})",
       std::nullopt},
      {"response null result",
       R"({"type":"response","version":1,"request_id":"remote.displays:x","ok":true,"result":null})",
       std::nullopt},
      {"response id without colon",
       R"({"type":"response","version":1,"request_id":"remote.end","ok":true,"result":{"reason":"bye"}})",
       control(End{"bye"})},
      {"array form frame", read_fixture("key_input_array.json"), input(Key{49, true, 1179648})},
      {"version 2",
       R"({"type":"request","version":2,"request_id":"r","operation":"remote.resumed","params":{}})",
       std::nullopt},
      {"event version 0",
       R"({"type":"event","version":0,"seq":1,"event_type":"remote.resumed","payload":{}})",
       std::nullopt},
      {"capital R", request("Remote.start", R"({"view_only":true})"), std::nullopt},
      {"unknown remote op", request("remote.foo", "{}"), std::nullopt},
      {"chat op", request("chat.send", R"({"text":"hi"})"), std::nullopt},
      {"bare prefix", request("remote.", "{}"), std::nullopt},
      {"pointer move as frame", request("remote.input", R"({"kind":"pointer_move","x":0,"y":0})"),
       std::nullopt},
      {"button out of range kept",
       request("remote.input", R"({"kind":"button","button":"left","down":true,"x":2.5,"y":0})"),
       input(Button{MouseButton::left, true, 2.5f, 0})},
      {"button overflowing to inf",
       request("remote.input", R"({"kind":"button","button":"left","down":true,"x":1e39,"y":0})"),
       std::nullopt},
      {"input kind mismatch in op", request("remote.input", R"({"kind":"start","view_only":true})"),
       std::nullopt},
      {"keycode with a fraction part",
       request("remote.input", R"({"kind":"key","keycode":1.0,"down":true,"modifiers":0})"),
       std::nullopt},
      {"control from array params", request("remote.select_display", "[2]"), std::nullopt},
      {"list_displays null params", request("remote.list_displays", "null"), std::nullopt},
      {"list_displays no params",
       R"({"type":"request","version":1,"request_id":"r","operation":"remote.list_displays"})",
       std::nullopt},
      {"start without field", request("remote.start", "{}"), std::nullopt},
      {"select_display", request("remote.select_display", R"({"id":2,"extra":true})"),
       control(SelectDisplay{2})},
      {"display scale beyond float range kept",
       request("remote.displays", R"({"displays":[[1,"x",1,1,1e39,true]]})"),
       displays({{1, "x", 1, 1, kInf, true}})},
      {"displays bad entry", request("remote.displays", R"({"displays":[{"id":1}]})"),
       std::nullopt},
      {"displays not array", request("remote.displays", R"({"displays":{}})"), std::nullopt},
      {"displays missing", request("remote.displays", R"({})"), std::nullopt},
      {"ack frame", R"({"type":"ack","version":1,"last_seq":3})", std::nullopt},
      {"cancel frame", R"({"type":"cancel","version":1,"request_id":"remote.end:x"})",
       std::nullopt},
      {"not a frame", "remote.start", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message::decode(c.text), c.expected);
  }
}

TEST(WireMessage, RoundTripsEveryKind) {
  const Message messages[] = {
      control(Start{false}),
      control(ListDisplays{}),
      control(SelectDisplay{4294967295u}),
      control(SetViewOnly{true}),
      control(Paused{"local_input"}),
      control(Resumed{}),
      control(End{"\xe7\xbb\x93\xe6\x9d\x9f \"quoted\"\n"}),
      input(Button{MouseButton::middle, true, 0.1f, 0.9f}),
      input(Scroll{-0.5f, 120, false}),
      input(Key{65535, false, 0x1a0000}),
      input(Text{"\xf0\x9f\x98\x80"}),
      input(ReleaseAll{}),
      displays({{1, "a", 640, 480, 1, true}, {2, "", 0, 0, 3.0000001f, false}}),
  };
  for (const auto& message : messages) {
    const std::string text = encode_text(message);
    SCOPED_TRACE(text);
    EXPECT_EQ(Message::decode(text), message);
  }
}

TEST(ValidInput, OnlyPointerMovesAndNonFiniteCoordinatesFail) {
  struct Case {
    InputEvent event;
    bool valid;
  };
  const Case cases[] = {
      {PointerMove{0.5f, 0.5f}, false},
      {Button{MouseButton::left, true, 2.5f, -3}, true},
      {Button{MouseButton::left, true, 0, kNaN}, false},
      {Scroll{kInf, 0, true}, false},
      {Scroll{-1e30f, 1e30f, false}, true},
      {Key{}, true},
      {Text{}, true},
      {ReleaseAll{}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_input(c.event), c.valid) << c.event.index();
  }
}

}  // namespace
}  // namespace quillmere::remote_desktop::wire

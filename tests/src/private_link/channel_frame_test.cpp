#include "src/private_link/channel_frame.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace quillmere::private_link {
namespace {

// The escapes that text values exercise: the short forms, \u00xx for the rest below U+0020,
// and DEL, solidus and non-ASCII written raw.
const std::string kTricky = "q\"\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/channel_frame/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string encode(const ChannelFrame& frame) {
  auto bytes = frame.serialize();
  EXPECT_TRUE(bytes) << bytes.error().detail;
  return bytes ? std::string(base::as_text(*bytes)) : std::string();
}

base::Json json(std::string_view text) {
  return *base::parse_json_strict(text);
}

struct Fixture {
  std::string file;
  ChannelFrame frame;
  std::string normalised;  // empty: the fixture is already in the encoder's form
};

std::vector<Fixture> fixtures() {
  return {
      {"auth_hello.json",
       {AuthHello{1, "link-7", "@remote-desktop", "dev-a", "dev-b", "sha-256 01:02",
                  "sha-256 03:04", "offerer", "bm9uY2U", "c2ln"}},
       ""},
      {"auth_ack.json", {AuthAck{1, "link-7", false, "bad_signature"}}, ""},
      {"request.json",
       {Request{1, "remote.start:3f0c", "remote.start", "c-1", "m-1",
                base::Json{{"b", {{"B", 0}, {"", kTricky}}},
                           {"a", json("[1,-2,18446744073709551615,true,null]")}}}},
       ""},
      {"response.json", {Response{1, "r-9", true, 0, "done", json(R"({"z":[],"n":1.5})"), ""}}, ""},
      {"event.json", {Event{255, UINT64_MAX, "remote.paused", std::nullopt, "r-9", nullptr}}, ""},
      {"ack.json", {Ack{0, 0}}, ""},
      {"cancel.json", {Cancel{1, "r-9", "user"}}, ""},
      {"chunk.json", {Chunk{1, "m", UINT32_MAX, UINT32_MAX, kTricky}}, ""},
      // "type" last, white space, foreign keys (one repeated), a nested key repeated.
      {"request_shuffled.json",
       {Request{1, "r1", "chat.send", std::nullopt, std::nullopt, json(R"({"a":{"c":4},"z":1})")}},
       R"({"type":"request","version":1,"request_id":"r1","operation":"chat.send",)"
       R"("params":{"a":{"c":4},"z":1}})"},
      {"event_array.json",
       {Event{1, 7, "chat.message", std::nullopt, "r-1", nullptr}},
       R"({"type":"event","version":1,"seq":7,"event_type":"chat.message","request_id":"r-1",)"
       R"("payload":null})"},
      // Escaped keys and type name, a null optional, a key of another variant.
      {"auth_ack_escaped.json",
       {AuthAck{1, "l\xc3\xa9", true, std::nullopt}},
       "{\"type\":\"auth_ack\",\"version\":1,\"link_id\":\"l\xc3\xa9\",\"ok\":true}"},
  };
}

TEST(ChannelFrame, FixturesDecodeToTheirFramesAndEncodeInWireOrder) {
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.file);
    const std::string text = read_fixture(f.file);
    ASSERT_FALSE(text.empty());
    auto decoded = ChannelFrame::deserialize(text);
    ASSERT_TRUE(decoded) << decoded.error().detail;
    EXPECT_EQ(*decoded, f.frame);
    const std::string encoded = encode(f.frame);
    EXPECT_EQ(encoded, f.normalised.empty() ? text : f.normalised);
    EXPECT_EQ(ChannelFrame::deserialize(encoded), f.frame);
  }
}

TEST(ChannelFrame, TypeNamesFollowTheVariant) {
  std::vector<std::string> names;
  for (const auto& f : fixtures()) {
    names.emplace_back(f.frame.type_name());
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"auth_hello", "auth_ack", "request", "response", "event",
                                      "ack", "cancel", "chunk", "request", "event", "auth_ack"}));
}

TEST(ChannelFrame, DecodingNormalises) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      // Defaulted values: missing and null both come back as null and are written.
      {R"({"type":"request","version":1,"request_id":"r","operation":"o"})",
       R"({"type":"request","version":1,"request_id":"r","operation":"o","params":null})"},
      {R"({"type":"event","version":1,"seq":1,"event_type":"e","payload":null})",
       R"({"type":"event","version":1,"seq":1,"event_type":"e","payload":null})"},
      // A null result is absent; status 0 is kept.
      {R"({"type":"response","version":1,"request_id":"r","ok":false,"status":0,"result":null})",
       R"({"type":"response","version":1,"request_id":"r","ok":false,"status":0})"},
      {R"({"version":1,"request_id":"r","ok":true,"result":{"b":1,"a":[{"d":1,"c":2}]},)"
       R"("type":"response"})",
       R"({"type":"response","version":1,"request_id":"r","ok":true,)"
       R"("result":{"a":[{"c":2,"d":1}],"b":1}})"},
      // An event that carries a request's member; a foreign key repeated is still skipped.
      {R"({"type":"event","version":1,"seq":2,"event_type":"e","operation":"x","operation":1})",
       R"({"type":"event","version":1,"seq":2,"event_type":"e","payload":null})"},
      {R"({"type":"auth_ack","version":255,"link_id":"","ok":true,"error":null})",
       R"({"type":"auth_ack","version":255,"link_id":"","ok":true})"},
      {R"({"type":"ack","version":0,"last_seq":18446744073709551615}  )"
       "\n",
       R"({"type":"ack","version":0,"last_seq":18446744073709551615})"},
      // Negative zero is zero, not a negative number.
      {R"({"type":"ack","version":-0,"last_seq":0})", R"({"type":"ack","version":0,"last_seq":0})"},
      // Array form: optionals null when absent, every other field present.
      {R"(["response",1,"r",true,null,null,{"k":[]},null])",
       R"({"type":"response","version":1,"request_id":"r","ok":true,"result":{"k":[]}})"},
      {R"(["request",1,"r","o",null,"m",[1]])",
       R"({"type":"request","version":1,"request_id":"r","operation":"o","client_msg_id":"m",)"
       R"("params":[1]})"},
      {R"(["cancel",1,"r",null])", R"({"type":"cancel","version":1,"request_id":"r"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto frame = ChannelFrame::deserialize(c.input);
    ASSERT_TRUE(frame) << frame.error().detail;
    EXPECT_EQ(encode(*frame), c.expected);
  }
}

TEST(ChannelFrame, NestingIsBoundedAt127LevelsCountingTheFrame) {
  const auto object_form = [](int levels) {
    return R"({"type":"request","version":1,"request_id":"r","operation":"o","params":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  const auto array_form = [](int levels) {
    return R"(["event",1,1,"e",null,null,)" + std::string(levels, '[') + std::string(levels, ']') +
           "]";
  };
  EXPECT_TRUE(ChannelFrame::deserialize(object_form(126)));
  EXPECT_FALSE(ChannelFrame::deserialize(object_form(127)));
  EXPECT_TRUE(ChannelFrame::deserialize(array_form(126)));
  EXPECT_FALSE(ChannelFrame::deserialize(array_form(127)));
}

TEST(ChannelFrame, RefusesMalformedFrames) {
  const char* const cases[] = {
      // Not one JSON value with only white space around it.
      R"({"type":"ack","version":1,"last_seq":1)",
      R"({"type":"ack","version":1,"last_seq":1} x)",
      "{\"type\":\"ack\",\"version\":1,\"last_seq\":1}\v",
      "\xEF\xBB\xBF{\"type\":\"ack\",\"version\":1,\"last_seq\":1}",
      "{\"type\":\"ack\",\"version\":1,\"last_seq\":1,\"x\":\"\xff\"}",
      R"({"type":"ack","version":1,"last_seq":1,"x":"\ud800"})",
      "",
      // Neither object nor array.
      R"("ack")",
      "1",
      "null",
      // The type member.
      R"({"version":1,"last_seq":1})",
      R"({"type":"ack","type":"ack","version":1,"last_seq":1})",
      R"({"type":7,"version":1,"last_seq":1})",
      R"({"type":null,"version":1,"last_seq":1})",
      R"({"type":"Ack","version":1,"last_seq":1})",
      R"({"type":"AUTH_HELLO","version":1,"link_id":"","project":"","local_device_id":"",)"
      R"("remote_device_id":"","local_dtls_fingerprint":"","remote_dtls_fingerprint":"",)"
      R"("role":"","nonce":"","signature":""})",
      R"({"type":"Request","version":1,"request_id":"r","operation":"o"})",
      R"({"type":"ping","version":1})",
      // Presence and repetition of the variant's own members.
      R"({"type":"ack","version":1})",
      R"({"type":"ack","version":1,"last_seq":null})",
      R"({"type":"ack","version":1,"last_seq":1,"last_seq":1})",
      R"({"type":"auth_ack","version":1,"link_id":null,"ok":true})",
      R"({"type":"auth_ack","version":1,"link_id":"l","ok":"true"})",
      R"({"type":"response","version":1,"request_id":"r","ok":true,"result":1,"result":2})",
      R"({"type":"request","version":1,"request_id":"r","operation":"o","params":1,"params":1})",
      // Types and ranges.
      R"({"type":"ack","version":256,"last_seq":1})",
      R"({"type":"ack","version":-1,"last_seq":1})",
      R"({"type":"ack","version":1.5,"last_seq":1})",
      R"({"type":"ack","version":1.0,"last_seq":1})",
      R"({"type":"ack","version":1e0,"last_seq":1})",
      R"({"type":"ack","version":"1","last_seq":1})",
      R"({"type":"ack","version":1,"last_seq":18446744073709551616})",
      R"({"type":"chunk","version":1,"msg_id":"m","index":4294967296,"total":1,"data":""})",
      R"({"type":"response","version":1,"request_id":"r","ok":true,"status":65536})",
      R"({"type":"response","version":1,"request_id":"r","ok":1})",
      R"({"type":"cancel","version":1,"request_id":5})",
      R"({"type":"cancel","version":1,"request_id":"r","reason":false})",
      // Array form.
      "[]",
      R"(["ack"])",
      R"(["ack",1])",
      R"(["ack",1,2,3])",
      R"(["ack",null,2])",
      R"(["Ack",1,2])",
      R"([1,"ack",2])",
      R"(["request",1,"r","o",null])",
      R"(["request",1,"r","o",null,null,null,null])",
      R"(["response",1,"r",true,null,null,null])",
  };
  // A NUL byte is no white space, wherever it stands.
  const std::string frame_text = R"({"type":"ack","version":1,"last_seq":1})";
  const std::string with_nul[] = {
      frame_text + std::string("\0garbage", 8),
      frame_text + std::string(1, '\0'),
      frame_text + std::string(" \0\n", 3),
      std::string(1, '\0') + frame_text,
  };
  std::vector<std::string> texts(std::begin(cases), std::end(cases));
  texts.insert(texts.end(), std::begin(with_nul), std::end(with_nul));
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto frame = ChannelFrame::deserialize(text);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().code, "invalid_frame");
  }
  // Each row differs from a frame like this one by a single fault.
  EXPECT_TRUE(ChannelFrame::deserialize(R"({"type":"ack","version":1,"last_seq":1})"));
}

TEST(ChannelFrame, EncodingRefusesTextThatIsNotUtf8) {
  const ChannelFrame bad_text{Cancel{1, "r", "\xc3("}};
  const ChannelFrame bad_payload{Event{1, 1, "e", {}, {}, {{"k", "\xff"}}}};
  EXPECT_EQ(bad_text.serialize().error().code, "frame_encode_failed");
  EXPECT_EQ(bad_payload.serialize().error().code, "frame_encode_failed");
}

TEST(ChannelFrame, NonIntegerNumbersReadBackToTheSameDouble) {
  const double values[] = {0.1, -0.0, 1e300, 5e-324, 123456.789, -2.5e-8};
  for (double v : values) {
    SCOPED_TRACE(v);
    const std::string text = encode({Request{1, "r", "o", {}, {}, base::Json::array({v})}});
    auto back = ChannelFrame::deserialize(text);
    ASSERT_TRUE(back);
    const auto& params = std::get<Request>(back->body).params;
    ASSERT_TRUE(params[0].is_number_float()) << text;
    const double read = params[0].get<double>();
    EXPECT_EQ(std::memcmp(&read, &v, sizeof v), 0) << text;
  }
}

}  // namespace
}  // namespace quillmere::private_link

#include "platform/framework/js/js_string.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace framework::js {
namespace {

std::string from_units(std::vector<JSChar> units) {
  JSStringRef s = JSStringCreateWithCharacters(units.data(), units.size());
  std::string out = to_utf8(s);
  JSStringRelease(s);
  return out;
}

std::vector<JSChar> units_of(std::string_view utf8) {
  JsString s(utf8);
  const JSChar* p = JSStringGetCharactersPtr(s);
  return std::vector<JSChar>(p, p + JSStringGetLength(s));
}

TEST(JsString, Utf16ToUtf8ReplacesLoneSurrogates) {
  struct Case {
    const char* name;
    std::vector<JSChar> units;
    std::string utf8;
  };
  const Case cases[] = {
      {"ascii and NUL", {'a', 0, 'b'}, std::string("a\0b", 3)},
      {"two and three bytes", {0xE9, 0x20AC}, "\xC3\xA9\xE2\x82\xAC"},
      {"pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"lone high",
       {'a', 0xD800, 'b'},
       "a\xEF\xBF\xBD"
       "b"},
      {"lone low", {0xDC00}, "\xEF\xBF\xBD"},
      {"high at the end", {0xDBFF}, "\xEF\xBF\xBD"},
      {"reversed pair", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(from_units(c.units), c.utf8);
  }
}

TEST(JsString, Utf8ToUtf16ReplacesInvalidBytes) {
  EXPECT_EQ(units_of("\xF0\x9F\x98\x80"), (std::vector<JSChar>{0xD83D, 0xDE00}));
  EXPECT_EQ(units_of(std::string("a\0b", 3)), (std::vector<JSChar>{'a', 0, 'b'}));
  EXPECT_EQ(units_of("a\xFF"
                     "b"),
            (std::vector<JSChar>{'a', 0xFFFD, 'b'}));
  EXPECT_EQ(units_of("\xED\xA0\x80"), std::vector<JSChar>(units_of("\xED\xA0\x80").size(), 0xFFFD))
      << "an encoded surrogate is not UTF-8";
  EXPECT_TRUE(units_of("").empty());
  // Long text takes the engine's own decoder when it is valid, ours when it is not.
  std::string text;
  std::vector<JSChar> units;
  for (int i = 0; i < 200; ++i) {
    text += "a\xC3\xA9\xF0\x9F\x98\x80";
    units.insert(units.end(), {'a', 0xE9, 0xD83D, 0xDE00});
  }
  EXPECT_EQ(units_of(text), units);
  units.push_back(0xFFFD);
  EXPECT_EQ(units_of(text + "\xFF"), units);
  units.back() = 0;
  EXPECT_EQ(units_of(text + std::string(1, '\0')), units);
}

}  // namespace
}  // namespace framework::js

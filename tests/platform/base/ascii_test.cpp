#include "platform/base/ascii.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

// Bytes next to the folding range and the bytes of a multi-byte character must come through as
// they are: a locale-aware fold would change some of them.
TEST(Ascii, LowerFoldsOnlyAToZ) {
  EXPECT_EQ(ascii_lower("AZaz09@[`{"), "azaz09@[`{");
  EXPECT_EQ(ascii_lower("\xc3\x84\xc4\xb0X"), "\xc3\x84\xc4\xb0x");
  EXPECT_EQ(ascii_lower(std::string_view("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(ascii_lower(""), "");
}

TEST(Ascii, IequalsTable) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"TURN", "turn", true}, {"tUrN", "TuRn", true},
      {"", "", true},         {"turn", "turns", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit only
      {"[", "{", false},      {"\xc3\x84", "\xc3\xa4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal);
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal);
  }
}

TEST(Ascii, TrimTable) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {" \t\n\v\f\rx y\r\n", "x y"},
      {"", ""},
      {" \t ", ""},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII
      {std::string_view("\0x", 2), std::string_view("\0x", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ascii_white_space(c.in), c.out);
  }
}

TEST(Ascii, IsHexTable) {
  struct Case {
    std::string_view text;
    bool hex;
  };
  const Case cases[] = {
      {"0123456789abcdefABCDEF", true},
      {"", false},
      {"g", false},
      {"G", false},
      {"/", false},
      {":", false},
      {"@", false},
      {"`", false},
      {"0x1", false},
      {"\xef", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_hex(c.text), c.hex);
  }
}

}  // namespace
}  // namespace base

#include "platform/base/json.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(StrictJson, RefusesWhatTheLenientReaderAccepts) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* code;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate_key"},
      {R"({"o":{"k":1,"k":1}})", "duplicate_key"},
      {R"({"a":1} x)", "invalid_json"},
      {R"({"a":1,})", "invalid_json"},
      {"\"\xff\"", "invalid_json"},
      {"", "invalid_json"},
      {"[[[1]]]", "json_too_deep"},
      // The library's lexer would stop at a NUL and call the rest the end of the input.
      {"{\"a\":1}\0garbage"s, "invalid_json"},
      {"{\"a\":1}\0"s, "invalid_json"},
      {"{\"a\":1} \0 "s, "invalid_json"},
      {std::string("1\0002", 3), "invalid_json"},
      {"\0{\"a\":1}"s, "invalid_json"},
      {"\"a\0b\""s, "invalid_json"},
      {"\xEF\xBB\xBF{\"a\":1}", "invalid_json"},
  };
  const JsonLimits limits{.max_depth = 2};
  auto code_of = [](const auto& r) { return r ? std::string("accepted") : r.error().code; };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(code_of(parse_json_strict(c.text, limits)), c.code);
    EXPECT_EQ(code_of(parse_ordered_json_strict(c.text, limits)), c.code);
    if (std::string_view(c.code) != "duplicate_key") {  // that reader keeps outer repeats
      EXPECT_EQ(code_of(parse_json_top_level(c.text, limits)), c.code);
    }
  }
}

TEST(StrictJson, AcceptsExactlyTheDepthLimitAndSurroundingWhiteSpace) {
  EXPECT_TRUE(parse_json_strict(" \t[[1]]\r\n", JsonLimits{.max_depth = 2}));
  EXPECT_EQ(parse_json_strict("12", JsonLimits{.max_bytes = 1}).error().code, "json_too_large");
}

TEST(StrictJson, OrderedReaderKeepsDeclaredOrder) {
  auto r = parse_ordered_json_strict(R"({"b":1,"a":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(dump_compact(*r), R"({"b":1,"a":2})");
  EXPECT_EQ(dump_compact(*parse_json_strict(R"({"b":1,"a":2})")), R"({"a":2,"b":1})");
}

TEST(StrictJson, CompactWriterEscapesOnlyWhatJsonRequires) {
  Json v = std::string("q\"b\\/\x7f\x01\x1f\b\t\n\f\r\xc3\xa9");
  EXPECT_EQ(dump_compact(v), "\"q\\\"b\\\\/\x7f\\u0001\\u001f\\b\\t\\n\\f\\r\xc3\xa9\"");
}

TEST(StrictJson, ExactIntegersRefuseFractionsExponentsAndOverflow) {
  EXPECT_EQ(exact_u64(*parse_json_strict("18446744073709551615")), UINT64_MAX);
  EXPECT_FALSE(exact_u64(*parse_json_strict("18446744073709551616")));
  EXPECT_FALSE(exact_u64(*parse_json_strict("1.0")));
  EXPECT_FALSE(exact_u64(*parse_json_strict("1e2")));
  EXPECT_FALSE(exact_u64(*parse_json_strict("-1")));
  EXPECT_EQ(exact_i64(*parse_json_strict("-9223372036854775808")), INT64_MIN);
  EXPECT_FALSE(exact_i64(*parse_json_strict("9223372036854775808")));
  EXPECT_FALSE(exact_u32(*parse_json_strict("4294967296")));
}

TEST(StrictJson, TopLevelReaderKeepsEveryOuterMemberAndTheLastInnerRepeat) {
  auto top = parse_json_top_level(R"({"b":1,"a":{"x":1,"x":2},"b":[3]})");
  ASSERT_TRUE(top && top->members);
  ASSERT_EQ(top->members->size(), 3u);
  EXPECT_EQ((*top->members)[0].key, "b");
  EXPECT_EQ((*top->members)[1].value, Json({{"x", 2}}));
  EXPECT_EQ((*top->members)[2].value, Json::array({3}));

  auto array = parse_json_top_level(R"([{"k":1,"k":2}])");
  ASSERT_TRUE(array && !array->members);
  EXPECT_EQ(array->value, Json::array({{{"k", 2}}}));

  EXPECT_EQ(parse_json_top_level("\xEF\xBB\xBF{}").error().code, "invalid_json");
  EXPECT_EQ(parse_json_top_level("{\"a\":[[1]]}", {.max_depth = 2}).error().code, "json_too_deep");
}

}  // namespace
}  // namespace base

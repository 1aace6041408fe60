#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/framework/conversions.hpp"

namespace framework {
namespace {

TEST(Conversions, UnsignedKindsRefuseNegativeFractionalAndOutOfRange) {
  struct Case {
    double input;
    bool u32_ok;
    bool u64_ok;
  };
  const Case cases[] = {
      {0, true, true},
      {4294967295.0, true, true},
      {4294967296.0, false, true},
      {-1, false, false},
      {1.5, false, false},
      {18446744073709549568.0, false, true},   // largest double below 2^64
      {18446744073709551616.0, false, false},  // 2^64
      {std::nan(""), false, false},
      {std::numeric_limits<double>::infinity(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(to_u32_arg(Value(c.input)).has_value(), c.u32_ok);
    EXPECT_EQ(to_u64_arg(Value(c.input)).has_value(), c.u64_ok);
  }
  EXPECT_EQ(to_u32_arg(Value("1")).error(), "expected an unsigned 32-bit integer");
}

TEST(Conversions, KindsAndTheirDetails) {
  EXPECT_TRUE(std::isnan(*to_f64_arg(Value(std::nan("")))));
  EXPECT_TRUE(std::isinf(*to_f64_arg(Value(std::numeric_limits<double>::infinity()))));
  EXPECT_EQ(to_f64_arg(Value("x")).error(), "expected a number");
  EXPECT_EQ(to_string_arg(Value(1)).error(), "expected a string");
  EXPECT_EQ(to_bool_arg(Value(Null{})).error(), "expected a boolean");
  EXPECT_EQ(to_function_arg(Value(42)).error(), "expected a function");
  EXPECT_EQ(*to_json_arg(Value()), base::Json(nullptr)) << "undefined converts to null";
}

TEST(Conversions, OptionalArgumentsTreatNullAndUndefinedAsAbsent) {
  using Opt = ArgKind<std::optional<std::string>>;
  EXPECT_EQ(*Opt::convert(Value()), std::nullopt);
  EXPECT_EQ(*Opt::convert(Value(Null{})), std::nullopt);
  EXPECT_EQ(*Opt::convert(Value("x")), std::optional<std::string>("x"));
  EXPECT_FALSE(Opt::convert(Value(1)));
}

TEST(ValueJson, FollowsJsonStringifyRules) {
  Value::Object inner{{"skip", Value()},
                      {"f", Value(make_native_function([](auto) {}))},
                      {"n", Value(std::nan(""))}};
  Value v(Value::Array{Value(1), Value(2.5), Value(-3), Value(), Value(inner), Value("s")});
  EXPECT_EQ(base::dump_compact(v.to_json()), R"([1,2.5,-3,null,{"n":null},"s"])");
  EXPECT_TRUE(v.to_json()[0].is_number_integer());

  // JSON keeps byte order whatever order an ordered object declares.
  const Value ordered(OrderedObject{{{"z", Value(1)}, {"skip", Value()}, {"a", Value(inner)}}});
  EXPECT_EQ(base::dump_compact(ordered.to_json()), R"({"a":{"n":null},"z":1})");
  EXPECT_EQ(ordered.describe(), "an object");
}

TEST(ValueJson, FromJsonKeepsNullsAndByteOrderedKeys) {
  auto json = *base::parse_json_strict(R"({"b":null,"a":[true,1,"x"],"\u00e9":{}})");
  Value v = Value::from_json(json);
  ASSERT_TRUE(v.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, item] : v.as_object()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "\xc3\xa9"}));
  EXPECT_TRUE(v.as_object().at("b").is_null());
  EXPECT_EQ(v.to_json(), json);
}

}  // namespace
}  // namespace framework

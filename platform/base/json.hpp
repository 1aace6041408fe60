#pragma once
// JSON values and the strict reader used for every piece of outside JSON.
//
// `Json` keeps object keys in ascending byte order (what JavaScript receives); `OrderedJson`
// keeps declared order (files, wire frames, signed texts). `dump_compact` writes no white space
// and escapes only what JSON requires (quote, backslash, control characters; \u00xx in lower case).

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct JsonLimits {
  // Levels of nested arrays and objects, the outermost value's own level counting as one.
  std::size_t max_depth = 128;
  std::size_t max_bytes = 64u << 20;
};

// Parses exactly one JSON value with only JSON white space around it. Error codes:
//   "json_too_large"  the text is longer than `max_bytes`
//   "json_too_deep"   nesting beyond `max_depth`
//   "duplicate_key"   an object repeats a key
//   "invalid_json"    anything else (syntax, invalid UTF-8, a NUL byte or any other byte but
//                     white space before or after the value, a byte-order mark included)
[[nodiscard]] Result<Json> parse_json_strict(std::string_view text, JsonLimits limits = {});
[[nodiscard]] Result<OrderedJson> parse_ordered_json_strict(std::string_view text,
                                                            JsonLimits limits = {});

// One member of an object, as written.
struct JsonMember {
  std::string key;
  Json value;
};

// The outermost value of a JSON text, for formats that must see every member of the top level.
struct JsonTopLevel {
  // Set when the outermost value is an object: its members in written order, a repeated key
  // kept once per occurrence, so that the caller decides which repeats matter.
  std::optional<std::vector<JsonMember>> members;
  // The outermost value when it is not an object.
  Json value;
};

// Reads like parse_json_strict, except that the outermost object comes as its member list
// and objects nested inside keep the last value of a repeated key (as JavaScript's JSON.parse
// does). Same error codes.
[[nodiscard]] Result<JsonTopLevel> parse_json_top_level(std::string_view text,
                                                        JsonLimits limits = {});

// Compact text; invalid UTF-8 inside strings is written as U+FFFD instead of failing.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);

// Exact integers: a JSON number written without fraction or exponent, within range.
std::optional<std::uint64_t> exact_u64(const Json& value);
std::optional<std::int64_t> exact_i64(const Json& value);
std::optional<std::uint32_t> exact_u32(const Json& value);
std::optional<std::uint64_t> exact_u64(const OrderedJson& value);
std::optional<std::int64_t> exact_i64(const OrderedJson& value);

}  // namespace base

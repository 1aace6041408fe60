#pragma once
// JSON text exchanged with the engine's own JSON.stringify and JSON.parse, so that a whole
// value crosses in one engine call instead of one call per property. The texts follow the
// conversion rules of convert.hpp: numbers are read as JavaScript numbers and take the JSON
// form of Value::to_json, lone surrogates and invalid UTF-8 become U+FFFD.

#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/framework/value.hpp"

namespace framework {

// Reads a text written by JSON.stringify (no white space) with at most `max_depth` levels of
// arrays and objects; false on anything else, `out` then unspecified.
bool read_engine_json(std::string_view text, int max_depth, base::Json& out);

// Appends the JSON text that JSON.parse turns into what to_js would build for `value`: keys
// of objects in ascending byte order, of ordered objects in their declared order. False when
// the value holds something JSON text cannot carry (undefined, a function, NaN or an infinity);
// `out` then holds a partial text.
bool write_engine_json(const base::Json& value, std::string& out);
bool write_engine_json(const Value& value, std::string& out);

}  // namespace framework

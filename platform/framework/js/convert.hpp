#pragma once
// Conversions between JavaScript values and framework values. Engine thread only (the thread
// that owns the context).
//
// JavaScript to native follows JSON.stringify for objects (own enumerable string keys, toJSON
// honoured, symbol values dropped) but keeps undefined and functions; object keys land in a
// byte-ordered map. Native to JavaScript builds objects in ascending byte order of the keys,
// and ordered objects in the order of their members. JavaScript's own enumeration still lists
// integer-like keys ("0", "7") first, as it does for every object.

#include <JavaScriptCore/JavaScript.h>

#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "platform/framework/value.hpp"

namespace framework::js {

// How functions cross; supplied by the runtime that owns the context.
class FunctionBridge {
 public:
  virtual ~FunctionBridge() = default;
  // A JavaScript function as a native callable (calls post back to the engine thread).
  virtual FunctionRef from_js(JSContextRef ctx, JSObjectRef function) = 0;
  // A native callable as a JavaScript function.
  virtual JSValueRef to_js(JSContextRef ctx, const FunctionRef& function) = 0;
};

// Deeper values are refused (this also catches objects that contain themselves).
inline constexpr int kMaxDepth = 64;

// Fails with the detail of an argument error ("contains a BigInt"); when JavaScript code run by
// the conversion (a getter, toJSON) throws, `*exception` is set and the detail is empty.
tl::expected<Value, std::string> to_value(JSContextRef ctx, JSValueRef value,
                                          FunctionBridge& functions, JSValueRef* exception);

// What to_value(...)->to_json() gives for `value`, taken the fast way: the engine's
// JSON.stringify of the whole value in one call, read back with the same rules. Empty when
// that fails (a cycle, a BigInt, a throwing getter or toJSON, nesting deeper than kMaxDepth):
// to_value then converts it again and reports the failure.
//
// Where JSON.stringify and the walk of to_value differ, this follows JSON.stringify: only own
// properties count, boxed primitives become their primitive, and toJSON receives the key.
// `stringify` is the realm's own JSON.stringify, taken before any script could replace it
// (calling it is quicker than the engine's C entry for the same work).
std::optional<base::Json> to_json_fast(JSContextRef ctx, JSObjectRef stringify, JSValueRef value);

// Arrays and objects that JSON text can carry whole are made by one JSON.parse; the rest, and
// everything else, as walk_to_js does.
JSValueRef to_js(JSContextRef ctx, const Value& value, FunctionBridge& functions);

// The value built property by property, one engine call each: what to_js falls back to and is
// checked against. One difference: a "__proto__" key set this way replaces the prototype,
// where JSON.parse keeps it as an own property.
JSValueRef walk_to_js(JSContextRef ctx, const Value& value, FunctionBridge& functions);

}  // namespace framework::js

#pragma once
// What crosses between JavaScript and native code: undefined, null, boolean, number, string,
// array, object (keys in ascending byte order), ordered object (keys in the order given) and
// function.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/json.hpp"

namespace framework {

class Value;

// A callable on the JavaScript side (a listener) or on the native side (a stop handle).
// `call` may be invoked from any thread; JavaScript functions post the call to the engine
// thread, native ones run at once on the calling thread.
class Function {
 public:
  virtual ~Function() = default;
  virtual void call(std::vector<Value> args) = 0;
  // Engine thread, outside any JavaScript call (a task of the engine's own): runs the call
  // before returning, where `call` would queue a JavaScript function's call for a later turn.
  // Native functions run at once either way.
  virtual void call_on_engine(std::vector<Value> args);
  // True for functions that take values in bulk as JSON text (JavaScript functions): one
  // engine call then carries a whole batch instead of one call per property of every value.
  virtual bool takes_json_text() const;
  // Engine thread, outside any JavaScript call: `text` is a JSON array of `count` values
  // written by write_engine_json. Calls the function once per value, in order, with the value
  // as its only argument, each only while `go_on()` still holds just before it. The default
  // reads the text and makes one call_on_engine per value.
  virtual void call_each_on_engine(const std::string& text, std::size_t count,
                                   const std::function<bool()>& go_on);
};

using FunctionRef = std::shared_ptr<Function>;

struct Undefined {
  friend bool operator==(Undefined, Undefined) { return true; }
};
struct Null {
  friend bool operator==(Null, Null) { return true; }
};

// An object whose properties JavaScript receives in the order of `members`: the form of
// records with a declared field order. Values from JavaScript never take this form.
struct OrderedObject {
  std::vector<std::pair<std::string, Value>> members;
  friend bool operator==(const OrderedObject& a, const OrderedObject& b);  // below Value
};

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;

  Value() = default;
  Value(Undefined) {}
  Value(Null v) : data_(v) {}
  Value(bool v) : data_(v) {}
  Value(double v) : data_(v) {}
  Value(int v) : data_(static_cast<double>(v)) {}
  Value(std::string v) : data_(std::move(v)) {}
  Value(const char* v) : data_(std::string(v)) {}
  Value(Array v) : data_(std::move(v)) {}
  Value(Object v) : data_(std::move(v)) {}
  Value(OrderedObject v) : data_(std::move(v)) {}
  Value(FunctionRef v) : data_(std::move(v)) {}

  // JSON null becomes null; integers become numbers (exact up to 2^53).
  static Value from_json(const base::Json& json);

  // JSON.stringify's rules: undefined and functions are left out of objects and become null in
  // arrays and at the top level; NaN and the infinities become null; an integral number within
  // ±2^53 becomes a JSON integer.
  base::Json to_json() const;

  bool is_undefined() const { return std::holds_alternative<Undefined>(data_); }
  bool is_null() const { return std::holds_alternative<Null>(data_); }
  bool is_nullish() const { return is_undefined() || is_null(); }
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_number() const { return std::holds_alternative<double>(data_); }
  bool is_string() const { return std::holds_alternative<std::string>(data_); }
  bool is_array() const { return std::holds_alternative<Array>(data_); }
  bool is_object() const { return std::holds_alternative<Object>(data_); }
  bool is_ordered_object() const { return std::holds_alternative<OrderedObject>(data_); }
  bool is_function() const { return std::holds_alternative<FunctionRef>(data_); }

  // Accessors; call only after the matching is_*().
  bool as_bool() const { return std::get<bool>(data_); }
  double as_number() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  const OrderedObject& as_ordered_object() const { return std::get<OrderedObject>(data_); }
  const FunctionRef& as_function() const { return std::get<FunctionRef>(data_); }

  // A short name of the kind, for argument error details ("a number", "undefined").
  std::string describe() const;

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  std::variant<Undefined, Null, bool, double, std::string, Array, Object, OrderedObject,
               FunctionRef>
      data_;
};

inline bool operator==(const OrderedObject& a, const OrderedObject& b) {
  return a.members == b.members;
}

// The JSON form of a JavaScript number, as to_json writes it: null for NaN and the infinities,
// an integer for an integral number within ±2^53 (-0 included), else the number itself.
base::Json json_number(double v);

// A native function presented to JavaScript, such as a stop handle.
FunctionRef make_native_function(std::function<void(std::vector<Value>)> body);

}  // namespace framework

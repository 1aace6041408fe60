#include "platform/framework/value.hpp"

#include <cmath>

#include "platform/framework/json_text.hpp"

namespace framework {
namespace {

constexpr double kMaxExactInteger = 9007199254740992.0;  // 2^53

class NativeFunction final : public Function {
 public:
  explicit NativeFunction(std::function<void(std::vector<Value>)> body) : body_(std::move(body)) {}
  void call(std::vector<Value> args) override { body_(std::move(args)); }

 private:
  std::function<void(std::vector<Value>)> body_;
};

template <class Members>
base::Json object_to_json(const Members& members) {
  base::Json out = base::Json::object();
  for (const auto& [key, item] : members) {
    if (!item.is_undefined() && !item.is_function()) {
      out[key] = item.to_json();
    }
  }
  return out;
}

}  // namespace

Value Value::from_json(const base::Json& json) {
  switch (json.type()) {
    case base::Json::value_t::null:
      return Null{};
    case base::Json::value_t::boolean:
      return json.get<bool>();
    case base::Json::value_t::number_integer:
      return static_cast<double>(json.get<std::int64_t>());
    case base::Json::value_t::number_unsigned:
      return static_cast<double>(json.get<std::uint64_t>());
    case base::Json::value_t::number_float:
      return json.get<double>();
    case base::Json::value_t::string:
      return json.get<std::string>();
    case base::Json::value_t::array: {
      Array out;
      out.reserve(json.size());
      for (const auto& item : json) {
        out.push_back(from_json(item));
      }
      return out;
    }
    case base::Json::value_t::object: {
      Object out;
      for (const auto& [key, item] : json.items()) {
        out.emplace(key, from_json(item));
      }
      return out;
    }
    default:
      return Null{};
  }
}

base::Json Value::to_json() const {
  if (is_bool()) {
    return as_bool();
  }
  if (is_number()) {
    return json_number(as_number());
  }
  if (is_string()) {
    return as_string();
  }
  if (is_array()) {
    base::Json out = base::Json::array();
    for (const auto& item : as_array()) {
      out.push_back(item.to_json());
    }
    return out;
  }
  if (is_object()) {
    return object_to_json(as_object());
  }
  if (is_ordered_object()) {
    // JSON values keep their keys in byte order; the declared order matters only to JavaScript.
    return object_to_json(as_ordered_object().members);
  }
  return nullptr;
}

std::string Value::describe() const {
  if (is_undefined()) {
    return "undefined";
  }
  if (is_null()) {
    return "null";
  }
  if (is_bool()) {
    return "a boolean";
  }
  if (is_number()) {
    return "a number";
  }
  if (is_string()) {
    return "a string";
  }
  if (is_array()) {
    return "an array";
  }
  if (is_function()) {
    return "a function";
  }
  return "an object";
}

base::Json json_number(double v) {
  if (!std::isfinite(v)) {
    return nullptr;
  }
  if (std::trunc(v) == v && std::fabs(v) <= kMaxExactInteger) {
    if (v >= 0) {
      return static_cast<std::uint64_t>(v);
    }
    return static_cast<std::int64_t>(v);
  }
  return v;
}

void Function::call_on_engine(std::vector<Value> args) {
  call(std::move(args));
}

bool Function::takes_json_text() const {
  return false;
}

void Function::call_each_on_engine(const std::string& text, std::size_t,
                                   const std::function<bool()>& go_on) {
  // Native values nest far less deeply than this.
  constexpr int kMaxDepth = 512;
  base::Json values;
  if (!read_engine_json(text, kMaxDepth, values) || !values.is_array()) {
    return;
  }
  for (const base::Json& value : values) {
    if (!go_on()) {
      return;
    }
    call_on_engine({Value::from_json(value)});
  }
}

FunctionRef make_native_function(std::function<void(std::vector<Value>)> body) {
  return std::make_shared<NativeFunction>(std::move(body));
}

}  // namespace framework

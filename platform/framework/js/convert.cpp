#include "platform/framework/js/convert.hpp"

#include "platform/framework/js/js_string.hpp"
#include "platform/framework/json_text.hpp"

namespace framework::js {
namespace {

using Converted = tl::expected<Value, std::string>;

class ToValue {
 public:
  ToValue(JSContextRef ctx, FunctionBridge& functions, JSValueRef* exception)
      : ctx_(ctx), functions_(functions), exception_(exception) {}

  Converted convert(JSValueRef v, int depth) {
    switch (JSValueGetType(ctx_, v)) {
      case kJSTypeUndefined:
      case kJSTypeSymbol:
        return Value();
      case kJSTypeNull:
        return Value(Null{});
      case kJSTypeBoolean:
        return Value(JSValueToBoolean(ctx_, v));
      case kJSTypeNumber:
        return Value(JSValueToNumber(ctx_, v, nullptr));
      case kJSTypeString:
        return Value(value_to_utf8(ctx_, v, nullptr));
      case kJSTypeBigInt:
        return tl::unexpected(std::string("contains a BigInt, which has no JSON form"));
      case kJSTypeObject:
        break;
    }
    if (depth >= kMaxDepth) {
      return tl::unexpected("nests deeper than " + std::to_string(kMaxDepth) +
                            " levels or contains itself");
    }
    JSObjectRef object = JSValueToObject(ctx_, v, nullptr);
    if (JSObjectIsFunction(ctx_, object)) {
      return Value(functions_.from_js(ctx_, object));
    }
    JSValueRef replaced = nullptr;
    if (!to_json_of(object, &replaced)) {
      return failed();
    }
    if (replaced != nullptr) {
      return convert(replaced, depth + 1);
    }
    if (JSValueIsArray(ctx_, object)) {
      return array(object, depth);
    }
    return this->object(object, depth);
  }

 private:
  Converted failed() { return tl::unexpected(std::string()); }

  // Calls a callable toJSON (Date has one), as JSON.stringify does; false when it threw.
  bool to_json_of(JSObjectRef object, JSValueRef* out) {
    static const JsString name("toJSON");
    JSValueRef f = JSObjectGetProperty(ctx_, object, name, exception_);
    if (*exception_ != nullptr) {
      return false;
    }
    if (!JSValueIsObject(ctx_, f) || !JSObjectIsFunction(ctx_, JSValueToObject(ctx_, f, nullptr))) {
      return true;
    }
    JSValueRef key = make_string_value(ctx_, "");
    *out = JSObjectCallAsFunction(ctx_, JSValueToObject(ctx_, f, nullptr), object, 1, &key,
                                  exception_);
    return *exception_ == nullptr;
  }

  Converted array(JSObjectRef object, int depth) {
    static const JsString length_name("length");
    JSValueRef length_value = JSObjectGetProperty(ctx_, object, length_name, exception_);
    if (*exception_ != nullptr) {
      return failed();
    }
    const double length = JSValueToNumber(ctx_, length_value, nullptr);
    Value::Array out;
    for (unsigned i = 0; i < length; ++i) {
      JSValueRef item = JSObjectGetPropertyAtIndex(ctx_, object, i, exception_);
      if (*exception_ != nullptr) {
        return failed();
      }
      Converted v = convert(item, depth + 1);
      if (!v) {
        return v;
      }
      out.push_back(std::move(*v));
    }
    return Value(std::move(out));
  }

  // The enumerable string keys; for the objects that reach native code (plain objects, whose
  // prototypes add no enumerable properties) these are exactly the own ones JSON.stringify
  // takes.
  Converted object(JSObjectRef object, int depth) {
    JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx_, object);
    const std::size_t n = JSPropertyNameArrayGetCount(names);
    Value::Object out;
    Converted failure = Value();
    for (std::size_t i = 0; i < n && failure; ++i) {
      JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i);
      JSValueRef item = JSObjectGetProperty(ctx_, object, name, exception_);
      if (*exception_ != nullptr) {
        failure = failed();
        break;
      }
      Converted v = convert(item, depth + 1);
      if (!v) {
        failure = std::move(v);
        break;
      }
      out.insert_or_assign(to_utf8(name), std::move(*v));
    }
    JSPropertyNameArrayRelease(names);
    if (!failure) {
      return failure;
    }
    return Value(std::move(out));
  }

  JSContextRef ctx_;
  FunctionBridge& functions_;
  JSValueRef* exception_;
};

}  // namespace

tl::expected<Value, std::string> to_value(JSContextRef ctx, JSValueRef value,
                                          FunctionBridge& functions, JSValueRef* exception) {
  JSValueRef local = nullptr;
  JSValueRef* slot = exception != nullptr ? exception : &local;
  *slot = nullptr;
  return ToValue(ctx, functions, slot).convert(value, 0);
}

namespace {
constexpr std::size_t kKeptTextBytes = 64 * 1024;
}  // namespace

std::optional<base::Json> to_json_fast(JSContextRef ctx, JSObjectRef stringify, JSValueRef value) {
  JSValueRef exception = nullptr;
  JSValueRef text = JSObjectCallAsFunction(ctx, stringify, nullptr, 1, &value, &exception);
  if (exception != nullptr) {
    return std::nullopt;
  }
  if (!JSValueIsString(ctx, text)) {
    return base::Json();  // undefined, a function or a symbol (or a toJSON giving one)
  }
  JSStringRef string = JSValueToStringCopy(ctx, text, nullptr);
  // One buffer for every call: the texts are read at once and are mostly short.
  thread_local std::string utf8;
  to_utf8(string, utf8);
  JSStringRelease(string);
  base::Json out;
  const bool read = read_engine_json(utf8, kMaxDepth, out);
  if (utf8.capacity() > kKeptTextBytes) {
    std::string().swap(utf8);  // a rare long text does not stay with the thread
  }
  if (!read) {
    return std::nullopt;
  }
  return out;
}

namespace {

// A plain object whose properties are created in the order of `members`.
template <class Members>
JSObjectRef make_object(JSContextRef ctx, const Members& members, FunctionBridge& functions) {
  JSObjectRef out = JSObjectMake(ctx, nullptr, nullptr);
  for (const auto& [key, item] : members) {
    JSObjectSetProperty(ctx, out, property_name(key), walk_to_js(ctx, item, functions),
                        kJSPropertyAttributeNone, nullptr);
  }
  return out;
}

}  // namespace

JSValueRef walk_to_js(JSContextRef ctx, const Value& value, FunctionBridge& functions) {
  if (value.is_null()) {
    return JSValueMakeNull(ctx);
  }
  if (value.is_bool()) {
    return JSValueMakeBoolean(ctx, value.as_bool());
  }
  if (value.is_number()) {
    return JSValueMakeNumber(ctx, value.as_number());
  }
  if (value.is_string()) {
    return make_string_value(ctx, value.as_string());
  }
  if (value.is_array()) {
    // Items go straight into the array: a list of bare JSValueRefs on the C++ heap would be
    // invisible to the collector.
    JSObjectRef out = JSObjectMakeArray(ctx, 0, nullptr, nullptr);
    unsigned i = 0;
    for (const auto& item : value.as_array()) {
      JSObjectSetPropertyAtIndex(ctx, out, i++, walk_to_js(ctx, item, functions), nullptr);
    }
    return out;
  }
  if (value.is_object()) {
    // std::map iterates in ascending byte order: that is the order the keys are created in.
    return make_object(ctx, value.as_object(), functions);
  }
  if (value.is_ordered_object()) {
    return make_object(ctx, value.as_ordered_object().members, functions);
  }
  if (value.is_function()) {
    return functions.to_js(ctx, value.as_function());
  }
  return JSValueMakeUndefined(ctx);
}

JSValueRef to_js(JSContextRef ctx, const Value& value, FunctionBridge& functions) {
  if (value.is_array() || value.is_object() || value.is_ordered_object()) {
    // One JSON.parse instead of one engine call per property, where JSON text carries it all.
    std::string text;
    if (write_engine_json(value, text)) {
      JSStringRef source = JSStringCreateWithUTF8CString(text.c_str());
      JSValueRef parsed = JSValueMakeFromJSONString(ctx, source);
      JSStringRelease(source);
      if (parsed != nullptr) {
        return parsed;
      }
    }
  }
  return walk_to_js(ctx, value, functions);
}

}  // namespace framework::js

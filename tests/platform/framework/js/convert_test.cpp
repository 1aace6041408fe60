// The whole-value conversions (one JSON text per value) checked against the property-by-property
// rules they stand in for, on one engine context per test.

#include "platform/framework/js/convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/framework/js/js_string.hpp"
#include "platform/framework/json_text.hpp"

namespace framework::js {
namespace {

class NoFunctions final : public FunctionBridge {
 public:
  FunctionRef from_js(JSContextRef, JSObjectRef) override {
    return make_native_function([](std::vector<Value>) {});
  }
  JSValueRef to_js(JSContextRef ctx, const FunctionRef&) override {
    return JSValueMakeUndefined(ctx);
  }
};

class Engine : public ::testing::Test {
 protected:
  // One engine VM for the whole run, never released: its destructor calls into inline code of
  // ours that UBSan's vptr check cannot see through.
  static JSContextGroupRef group() {
    static JSContextGroupRef g = JSContextGroupCreate();
    return g;
  }
  Engine() : ctx_(JSGlobalContextCreateInGroup(group(), nullptr)) {}
  ~Engine() override { JSGlobalContextRelease(ctx_); }

  JSValueRef eval(const std::string& source) {
    JSValueRef exception = nullptr;
    JSValueRef v =
        JSEvaluateScript(ctx_, JsString("(" + source + ")"), nullptr, nullptr, 1, &exception);
    EXPECT_EQ(exception, nullptr) << source;
    return v;
  }

  JSGlobalContextRef ctx_;
  NoFunctions functions_;
};

TEST_F(Engine, WholeValueArgumentsFollowThePropertyWalk) {
  // `declared`: the JSON that the whole-value way gives where the property walk differs from
  // JSON.stringify; empty where both must agree.
  struct Case {
    const char* name;
    std::string expr;
    const char* declared = "";
  };
  const Case cases[] = {
      {"plain nested", R"({ id: "f3a1", tags: ["a", "b"], nested: { n: 1 } })"},
      {"undefined and null members", "({ u: undefined, n: null, f() {}, s: Symbol('x') })"},
      {"array items JSON has no form for", "[undefined, , () => 1, Symbol('s'), null]"},
      {"minus zero", "({ z: -0, a: [-0] })"},
      {"NaN and the infinities", "({ a: NaN, b: Infinity, c: [-Infinity] })"},
      {"numbers",
       "[2 ** 53, 2 ** 53 + 2, -(2 ** 53), 2 ** 60, 1e21, 1.5e-7, -1234.5678, 0.1, 5e-324]"},
      {"nested arrays", "[[1, [2, [3, []]]], {}, [[]]]"},
      {"64 levels", "JSON.parse('['.repeat(63) + '{}' + ']'.repeat(63))"},
      {"key order", R"({ b: 1, a: 2, "10": 3, "2": 4, "é": 5, "": 6, B: 7 })"},
      {"own __proto__ key", R"(JSON.parse('{"__proto__": {"x": 1}}'))"},
      {"Date through toJSON", "({ d: new Date(0) })"},
      {"Map, RegExp and Error", "[new Map([[1, 2]]), /re/g, new Error('x')]"},
      {"typed array", "new Uint8Array([1, 2])"},
      {"class instance", "new (class { constructor() { this.a = 1; } m() {} })()"},
      {"getter", "({ get g() { return 5; }, plain: 1 })"},
      {"toJSON giving undefined", "({ toJSON() { return undefined; } })"},
      {"unpaired surrogates",
       R"({ s: "a\uD800b", low: "\uDC00", end: "x\uDBFF", ["k\uD800"]: 1, pair: "\uD83D\uDE00",
            reversed: "\uDE00\uD83D" })"},
      {"escapes and control characters", R"({ s: "q\"\\\n\t\u0000\u001f\u007f\u2028/" })"},
      {"large ASCII string", "({ s: 'x'.repeat(1 << 20) })"},
      {"large non-ASCII string", "[('é😀\\u0000' + 'a'.repeat(50)).repeat(20000)]"},
      {"inherited enumerable property", "Object.create({ inherited: 1 })", "{}"},
      {"boxed primitives", "[new String('ab'), new Number(3), new Boolean(false)]",
       R"(["ab",3,false])"},
      {"toJSON is given the key", "({ k: { toJSON(key) { return key; } } })", R"({"k":"k"})"},
  };
  JSObjectRef stringify = JSValueToObject(ctx_, eval("JSON.stringify"), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JSValueRef value = eval(c.expr);
    auto fast = to_json_fast(ctx_, stringify, value);
    ASSERT_TRUE(fast.has_value());
    if (*c.declared != '\0') {
      EXPECT_EQ(*fast, base::Json::parse(c.declared));
      continue;
    }
    auto walked = to_value(ctx_, value, functions_, nullptr);
    ASSERT_TRUE(walked.has_value()) << walked.error();
    EXPECT_EQ(*fast, walked->to_json());
    EXPECT_EQ(fast->dump(), walked->to_json().dump()) << "numbers keep their JSON kind";
  }
}

TEST_F(Engine, WholeValueWayDeclinesWhereThePropertyWalkFails) {
  // The caller then walks the value, which reports what it always did.
  struct Case {
    const char* name;
    std::string expr;
    bool throws;  // the walk ends with the value's own exception, not an argument error
  };
  const Case cases[] = {
      {"cycle", "(() => { const o = { a: [] }; o.a.push(o); return o; })()", false},
      {"65 levels", "JSON.parse('['.repeat(64) + '{}' + ']'.repeat(64))", false},
      {"BigInt inside", "({ b: 10n })", false},
      {"throwing getter", "({ get bad() { throw new RangeError('from getter'); } })", true},
      {"throwing toJSON", "({ toJSON() { throw new Error('no'); } })", true},
  };
  JSObjectRef stringify = JSValueToObject(ctx_, eval("JSON.stringify"), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JSValueRef value = eval(c.expr);
    EXPECT_FALSE(to_json_fast(ctx_, stringify, value).has_value());
    JSValueRef exception = nullptr;
    auto walked = to_value(ctx_, value, functions_, &exception);
    EXPECT_FALSE(walked.has_value());
    EXPECT_EQ(exception != nullptr, c.throws);
  }
}

TEST_F(Engine, JsonTextOfNativeValuesParsesToWhatToJsBuilds) {
  JSObjectRef same = JSValueToObject(ctx_, eval(R"(function same(a, b) {
    if (typeof a !== typeof b) return false;
    if (typeof a !== "object" || a === null || b === null) return Object.is(a, b);
    if (Array.isArray(a) !== Array.isArray(b)) return false;
    if (Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false;
    const ka = Reflect.ownKeys(a), kb = Reflect.ownKeys(b);
    if (ka.length !== kb.length) return false;
    for (let i = 0; i < ka.length; i++) {
      if (ka[i] !== kb[i] || !same(a[ka[i]], b[kb[i]])) return false;
    }
    return true;
  })"),
                                     nullptr);
  struct Case {
    const char* name;
    base::Json value;
  };
  const Case cases[] = {
      {"event", {{"event", "progress"}, {"downloadId", "d1"}, {"loadedBytes", 7}}},
      {"integers", base::Json::array({0, -1, std::int64_t{-9007199254740993},
                                      std::uint64_t{18446744073709551615u}, 9007199254740993})},
      {"floats", base::Json::array({-0.0, 0.1, 1e21, 5e-324, -1234.5678, 1e300})},
      {"strings", base::Json::array({"", std::string("a\0b", 3), "q\"\\\n\x01\x7f", "é😀",
                                     "bad \xFF\xC3 bytes", std::string(300000, 'x')})},
      {"nested", {{"b", {{"y", base::Json::array({1, {{"z", nullptr}}})}}}, {"a", true}}},
      {"binary becomes null", base::Json::binary({1, 2})},
      {"integer-like keys", {{"10", 1}, {"2", 2}, {"a", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    ASSERT_TRUE(write_engine_json(c.value, text));
    JSValueRef parsed = JSValueMakeFromJSONString(ctx_, JsString(text));
    ASSERT_NE(parsed, nullptr) << text.substr(0, 200);
    JSValueRef args[] = {parsed, walk_to_js(ctx_, Value::from_json(c.value), functions_)};
    EXPECT_TRUE(
        JSValueToBoolean(ctx_, JSObjectCallAsFunction(ctx_, same, nullptr, 2, args, nullptr)));
  }
  // Records with a declared order keep it, also inside arrays and sorted maps.
  const Value ordered(OrderedObject{{{"zeta", Value(Value::Object{{"y", 1}, {"x", 2}})},
                                     {"alpha", Value(OrderedObject{{{"y", 1}, {"x", 2}}})},
                                     {"mid", Value(Value::Array{OrderedObject{{{"b", 1}}}})}}});
  std::string ordered_text;
  ASSERT_TRUE(write_engine_json(ordered, ordered_text));
  JSValueRef ordered_args[] = {JSValueMakeFromJSONString(ctx_, JsString(ordered_text)),
                               walk_to_js(ctx_, ordered, functions_)};
  EXPECT_TRUE(JSValueToBoolean(
      ctx_, JSObjectCallAsFunction(ctx_, same, nullptr, 2, ordered_args, nullptr)));
  // What JSON text cannot carry is left to the property-by-property way.
  std::string text;
  EXPECT_FALSE(write_engine_json(base::Json(std::nan("")), text));
  EXPECT_FALSE(
      write_engine_json(base::Json::array({1, std::numeric_limits<double>::infinity()}), text));
  EXPECT_FALSE(write_engine_json(Value(Value::Object{{"u", Value()}}), text));
  // An own "__proto__" key stays data, where setting it property by property would replace the
  // prototype and lose it.
  text.clear();
  ASSERT_TRUE(write_engine_json(base::Json{{"__proto__", {{"x", 1}}}}, text));
  JSValueRef parsed = JSValueMakeFromJSONString(ctx_, JsString(text));
  JSValueRef args[] = {parsed, eval(R"(JSON.parse('{"__proto__": {"x": 1}}'))")};
  EXPECT_TRUE(
      JSValueToBoolean(ctx_, JSObjectCallAsFunction(ctx_, same, nullptr, 2, args, nullptr)));
}

}  // namespace
}  // namespace framework::js

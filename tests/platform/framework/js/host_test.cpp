// The JavaScript host run in-process against a probe class, so that values can make the
// whole round trip JavaScript -> native -> JavaScript and listeners can be fed on demand.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>

#include "platform/dispatch/queue.hpp"
#include "platform/framework/engine.hpp"
#include "platform/framework/function_table.hpp"
#include "platform/framework/js/runtime.hpp"
#include "src/events.hpp"
#include "src/on_event.hpp"

namespace framework::js {
namespace {

using namespace std::chrono_literals;

quillmere::Events& probe_events() {
  static auto* events = new quillmere::Events();
  return *events;
}

std::atomic<int> native_calls{0};

FunctionEntry raw_echo() {
  FunctionEntry e;
  e.name = "echo";
  e.kind = CallKind::sync;
  e.args = {ArgSpec{"value"}};
  e.shim = [](CallHost& host) -> CallOutcome { return host.arg(0); };
  return e;
}

AsyncBody later_body(SystemServices, base::Json value) {
  co_return Value::from_json(value);
}
AsyncBody fail_body(SystemServices, std::string code) {
  co_return base::fail(base::Error{code});
}

ClassEntry probe_class() {
  using quillmere::Events;
  return ClassEntry{
      "ProbeNative",
      {raw_echo(),
       sync_function<base::Json>(
           "ProbeNative", "json", {"value"},
           [](CallHost&, base::Json j) -> BodyResult { return Value::from_json(j); }),
       sync_function<>("ProbeNative", "text", {},
                       [](CallHost&) -> BodyResult {
                         // An embedded NUL and a byte that is not UTF-8.
                         return Value(
                             std::string("a\0b\xFF"
                                         "c",
                                         5));
                       }),
       // A record with a declared order, holding a sorted map and another ordered record.
       sync_function<>("ProbeNative", "ordered", {},
                       [](CallHost&) -> BodyResult {
                         return Value(OrderedObject{
                             {{"zeta", Value(Value::Object{{"y", 1}, {"x", 2}})},
                              {"alpha", Value(OrderedObject{{{"y", 1}, {"x", 2}}})},
                              {"skipped", Value()},
                              {"mid", Value(Value::Array{OrderedObject{{{"b", 1}, {"a", 2}}}})}}});
                       }),
       sync_function<std::string>(
           "ProbeNative", "failNow", {"code"},
           [](CallHost&, std::string code) -> BodyResult { return base::fail(base::Error{code}); }),
       sync_function<>(
           "ProbeNative", "nothing", {}, [](CallHost&) -> BodyResult { return Value(1); },
           Yields::nothing),
       async_function<base::Json>("ProbeNative", "later", {"value"}, later_body),
       async_function<std::string>("ProbeNative", "fail", {"code"}, fail_body),
       quillmere::on_event_function("ProbeNative", probe_events()),
       sync_function<base::Json>("ProbeNative", "fire", {"event"},
                                 [](CallHost&, base::Json event) -> BodyResult {
                                   return Value(Events::try_send(probe_events(), event));
                                 }),
       // Values that JSON text cannot carry, between ones it can.
       sync_function<>("ProbeNative", "fireMixed", {},
                       [](CallHost&) -> BodyResult {
                         for (double n : {1.0, std::nan(""), 3.0, -HUGE_VAL, 5.0}) {
                           Events::try_send(probe_events(), {{"n", n}});
                         }
                         return Value();
                       }),
       // Calls the listener later from another thread, as native producers do.
       sync_function<FunctionRef, base::Json>(
           "ProbeNative", "callFromThread", {"listener", "value"},
           [](CallHost&, FunctionRef f, base::Json v) -> BodyResult {
             dispatch::global_queue().async([f, v] { f->call({Value::from_json(v)}); });
             return Value();
           },
           Yields::nothing),
       sync_function<>("ProbeNative", "counter", {},
                       [](CallHost&) -> BodyResult {
                         return Value(make_native_function(
                             [](std::vector<Value>) { native_calls.fetch_add(1); }));
                       }),
       sync_function<>("ProbeNative", "count", {},
                       [](CallHost&) -> BodyResult { return Value(native_calls.load()); })}};
}

const ClassRegistry& probe_registry() {
  static const ClassRegistry* registry = [] {
    UiSet set("probe-native");
    set.add_class(probe_class());
    auto merged = ClassRegistry::merge({std::move(set)});
    return new ClassRegistry(std::move(*merged));
  }();
  return *registry;
}

// Checks that every case uses; a failed check throws, which ends the run with status 1.
constexpr const char* kChecks = R"js(import { ProbeNative } from "probe-native";
const eq = (a, b, what) => {
  const x = JSON.stringify(a), y = JSON.stringify(b);
  if (x !== y) throw new Error(`${what}: ${x} !== ${y}`);
};
const rejects = async (p) => { try { await p; } catch (e) { return e; } throw new Error("resolved"); };
const throws = (f) => { try { f(); } catch (e) { return e; } throw new Error("did not throw"); };
)js";

// Runs a bundle on the engine thread and returns its exit status; this thread runs the main
// queue meanwhile, as the application's main thread does.
int run_bundle(const std::string& body, bool with_checks = true,
               std::chrono::seconds timeout = 10s) {
  dispatch::bind_main_thread();
  auto done = std::make_shared<std::promise<int>>();
  auto status = done->get_future();
  const std::string source = with_checks ? std::string(kChecks) + body : body;
  post_to_engine([done, source] {
    auto rt = Runtime::create(probe_registry(), {}, [done](int code) { done->set_value(code); });
    rt->run_bundle(source, "probe.js");
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (status.wait_for(2ms) != std::future_status::ready) {
    dispatch::drain_main_queue();
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the bundle did not end";
      return -1;
    }
  }
  return status.get();
}

TEST(JsHost, ObjectKeysArriveInByteOrderOrInDeclaredOrder) {
  EXPECT_EQ(run_bundle(R"js(
    eq(Object.keys(ProbeNative.echo({ b: 1, a: 2, B: 3, "é": 4, "": 5 })), ["", "B", "a", "b", "é"], "echo");
    eq(Object.keys(ProbeNative.json({ zeta: { y: 1, x: 2 }, alpha: null })), ["alpha", "zeta"], "json");
    eq(Object.keys(ProbeNative.json({ zeta: { y: 1, x: 2 } }).zeta), ["x", "y"], "nested");
    const o = ProbeNative.ordered();
    eq(Object.keys(o), ["zeta", "alpha", "skipped", "mid"], "declared order");
    if (o.skipped !== undefined || !("skipped" in o)) throw new Error("an undefined member stays");
    eq(Object.keys(o.zeta), ["x", "y"], "a map inside stays sorted");
    eq(Object.keys(o.alpha), ["y", "x"], "an ordered record inside keeps its order");
    eq(Object.keys(o.mid[0]), ["b", "a"], "and so does one inside an array");
  )js"),
            0);
}

TEST(JsHost, ValuesSurviveTheRoundTrip) {
  EXPECT_EQ(run_bundle(R"js(
    const cases = [null, true, false, 0, -1.5, 2 ** 53, "", "text", [], [1, [2, [3]]], { a: [null, { b: "c" }] }];
    for (const v of cases) eq(ProbeNative.echo(v), v, "echo");
    for (const v of cases) eq(ProbeNative.json(v), v, "json");
    if (ProbeNative.echo(undefined) !== undefined) throw new Error("undefined");
    if (ProbeNative.json(undefined) !== null) throw new Error("undefined as JSON is null");
    if (!Number.isNaN(ProbeNative.echo(NaN))) throw new Error("NaN");
    if (!Object.is(ProbeNative.echo(-0), -0)) throw new Error("-0");
    eq(ProbeNative.json({ d: new Date(0), s: Symbol("x"), u: undefined }), { d: "1970-01-01T00:00:00.000Z" }, "JSON rules");
    if (ProbeNative.nothing() !== undefined) throw new Error("a function that yields nothing returns undefined");
    eq(await ProbeNative.later({ k: [1, "two"] }), { k: [1, "two"] }, "async");
    const own = JSON.stringify;
    JSON.stringify = () => '"replaced"';
    const got = ProbeNative.json({ a: [1] });
    JSON.stringify = own;
    eq(got, { a: [1] }, "a script's replacement of JSON.stringify is not what reads arguments");
  )js"),
            0);
}

TEST(JsHost, StringsRepairLoneSurrogatesAndKeepNul) {
  EXPECT_EQ(run_bundle(R"js(
    eq(ProbeNative.echo("a\uD800b"), "a\uFFFDb", "lone high");
    eq(ProbeNative.echo("\uDC00"), "\uFFFD", "lone low");
    eq(ProbeNative.echo("x\uDBFF"), "x\uFFFD", "high at the end");
    eq(ProbeNative.echo("\uD83D\uDE00"), "\uD83D\uDE00", "a pair stays");
    eq(ProbeNative.echo({ ["k\uD800"]: 1 }), { "k\uFFFD": 1 }, "keys too");
    eq(ProbeNative.text(), "a\u0000b\uFFFDc", "native text with NUL and a bad byte");
  )js"),
            0);
}

TEST(JsHost, ArgumentAndBodyErrors) {
  EXPECT_EQ(run_bundle(R"js(
    const loop = {}; loop.self = loop;
    const cycle = throws(() => ProbeNative.echo(loop));
    if (!(cycle instanceof TypeError) || !cycle.message.startsWith("ProbeNative.echo: `value`: "))
      throw new Error("cycle: " + cycle.message);
    const big = throws(() => ProbeNative.json(10n));
    if (!(big instanceof TypeError) || !big.message.startsWith("ProbeNative.json: `value`: "))
      throw new Error("bigint: " + big.message);
    const sync = throws(() => ProbeNative.failNow("invalid_request"));
    if (sync.constructor !== Error || sync.message !== "invalid_request") throw new Error("sync: " + sync);
    const code = await rejects(ProbeNative.fail("secure_enclave_unavailable"));
    if (code.constructor !== Error || code.message !== "secure_enclave_unavailable") throw new Error("async: " + code);
    const arg = await rejects(ProbeNative.fail(42));
    if (!(arg instanceof TypeError) || !arg.message.startsWith("ProbeNative.fail: `code`: "))
      throw new Error("async argument: " + arg.message);
    const getter = throws(() => ProbeNative.echo({ get bad() { throw new RangeError("from getter"); } }));
    if (!(getter instanceof RangeError)) throw new Error("a getter's own exception passes through");
  )js"),
            0);
}

TEST(JsHost, ListenersGetEventsUntilStopped) {
  EXPECT_EQ(run_bundle(R"js(
    const seen = [];
    const stop = ProbeNative.onEvent((e) => {
      seen.push(e);
      if (seen.length === 2) {
        eq(seen, [{ n: 1 }, { n: 2 }], "events");
        stop();
        stop();  // a second call does nothing
        if (ProbeNative.fire({ n: 3 })) throw new Error("no listener is left");
      }
    });
    if (typeof stop !== "function") throw new Error("the stop handle is a function");
    if (!ProbeNative.fire({ n: 1 }) || !ProbeNative.fire({ n: 2 })) throw new Error("fire");
  )js"),
            0);
}

TEST(JsHost, BatchesOfEventsKeepOrderStopsAndMicrotasks) {
  // Values sent in one turn reach the listener as one batch.
  EXPECT_EQ(run_bundle(R"js(
    const seen = [], log = [], mixed = [];
    const stop = ProbeNative.onEvent(function (e) {
      if (this !== globalThis) throw new Error("a listener is called with the global object as this");
      seen.push(e.n);
      if (e.n === 2) stop();
    });
    const stopLog = ProbeNative.onEvent((e) => {
      if (e.s !== (e.n === 3 ? "é😀\u0000" : "a")) throw new Error(`text of ${e.n}: ${e.s}`);
      log.push(`e${e.n}`);
      Promise.resolve().then(() => log.push(`m${e.n}`));
      if (e.n !== 5) return;
      stopLog();
      eq(seen, [1, 2], "a listener stopped in the middle of a batch gets nothing more");
      setTimeout(() => {
        eq(log, ["e1", "m1", "e2", "m2", "e3", "m3", "e4", "m4", "e5", "m5"],
           "microtasks run after each listener call");
        const stopMixed = ProbeNative.onEvent((e) => {
          mixed.push(e.n);
          if (mixed.length < 5) return;
          stopMixed();
          if (!(mixed[0] === 1 && Number.isNaN(mixed[1]) && mixed[2] === 3 &&
                mixed[3] === -Infinity && mixed[4] === 5))
            throw new Error(`values JSON cannot carry keep their place: ${mixed}`);
        });
        ProbeNative.fireMixed();
      }, 0);
    });
    for (let n = 1; n <= 5; n++) ProbeNative.fire({ n, s: n === 3 ? "é😀\u0000" : "a" });
  )js"),
            0);
}

TEST(JsHost, TeardownRunsTheCleanupHooks) {
  // The listener is never stopped; ending the context detaches it.
  EXPECT_EQ(run_bundle("ProbeNative.onEvent(() => {}); setTimeout(() => framework.exit(4), 1);"),
            4);
  EXPECT_EQ(probe_events().listener_count(), 0u);
  EXPECT_FALSE(quillmere::Events::try_send(probe_events(), base::Json::object()));
}

TEST(JsHost, FunctionsCrossBothWays) {
  EXPECT_EQ(run_bundle(R"js(
    const f = () => 1;
    if (ProbeNative.echo(f) !== f) throw new Error("a JavaScript function comes back as itself");
    const bump = ProbeNative.counter();
    if (typeof bump !== "function") throw new Error("a native function is a function");
    bump(); bump.call(null);
    eq(ProbeNative.count(), 2, "native calls");
    // A listener held by a native job on another thread keeps the application running.
    ProbeNative.callFromThread((v) => { eq(v, { from: "thread" }, "value"); framework.exit(7); }, { from: "thread" });
  )js"),
            7);
}

TEST(JsHost, ExitStatus) {
  struct Case {
    const char* name;
    const char* body;
    int status;
  };
  const Case cases[] = {
      {"nothing left", "setTimeout(() => {}, 5);", 0},
      {"explicit", "framework.exit(3);", 3},
      {"8 bits", "framework.exit(258);", 2},
      {"uncaught at the top", "throw new Error('boom');", 1},
      {"uncaught in a timer", "setTimeout(() => { throw new Error('late'); }, 1);", 1},
      {"uncaught in a listener",
       "ProbeNative.onEvent(() => { throw new Error('x'); }); ProbeNative.fire({});", 1},
      {"unhandled rejection", "Promise.reject(new Error('no handler'));", 1},
      {"unhandled native rejection", "ProbeNative.fail('not_implemented');", 1},
      {"handled rejection", "ProbeNative.fail('not_implemented').catch(() => {});", 0},
      {"never settled await", "await new Promise(() => {});", 0},
      {"syntax error", "let = = 1;", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_bundle(c.body), c.status);
  }
  EXPECT_EQ(run_bundle("import { Nope } from \"probe-native\";", false), 1);
  EXPECT_EQ(run_bundle("import fs from \"fs\";", false), 1);
}

TEST(JsHost, TimersFireInOrderAndClear) {
  EXPECT_EQ(run_bundle(R"js(
    const order = [];
    setTimeout(() => order.push("b"), 20);
    setTimeout((x, y) => order.push(x + y), 0, "a", "1");
    setTimeout(() => order.push("a2"), 0);
    const gone = setTimeout(() => order.push("never"), 10);
    clearTimeout(gone);
    clearTimeout(12345);
    let ticks = 0;
    const iv = setInterval(() => { if (++ticks === 3) clearInterval(iv); }, 1);
    setTimeout(() => { eq(order, ["a1", "a2", "b"], "order"); eq(ticks, 3, "ticks"); framework.exit(5); }, 60);
    const bad = throws(() => setTimeout("code", 1));
    if (!(bad instanceof TypeError)) throw new Error("a string callback is refused");
  )js"),
            5);
}

}  // namespace
}  // namespace framework::js

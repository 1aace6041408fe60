/*
 * Runs a JavaScript bundle in a JavaScriptCore context, from creating the context to tearing it
 * down. The bundle text is rewritten, wrapped in an async function and called. Its imports become
 * frozen objects whose functions lead back into native entries, and results return directly or
 * through promises settled later. JavaScript functions handed to native code travel the other way
 * as counted handles. Timers, unsettled calls and live handles decide whether the application is
 * idle. An idle application, an uncaught error or an explicit exit leads to finish, which sets a
 * flag that stops further work and posts the teardown as a separate task.
 */
#include "platform/framework/js/runtime.hpp"

#include <asio/post.hpp>
#include <cmath>
#include <cstdio>

#include "platform/dispatch/queue.hpp"
#include "platform/framework/engine.hpp"
#include "platform/framework/js/bundle_imports.hpp"
#include "platform/framework/js/framework_ui.hpp"
#include "platform/framework/js/internal/values.hpp"
#include "platform/framework/js/js_string.hpp"
#include "platform/framework/js/prelude.hpp"

// Exported by the engine library but missing from its public headers. The engine calls
// `function` with (promise, reason) once the microtasks of a turn have drained and a rejected
// promise still has no handler.
extern "C" JS_EXPORT void JSGlobalContextSetUnhandledRejectionCallback(JSGlobalContextRef ctx,
                                                                       JSObjectRef function,
                                                                       JSValueRef* exception);

namespace framework::js {

using internal::as_object;
using internal::undefined;

namespace {

// The wrapper in run_bundle declares a parameter of this name and the rewritten imports are given
// the same name, so both sides have to take it from this constant.
constexpr const char* kImportFunction = "__quillmere_import__";

// One context group (one engine VM) for the process, never released: destroying the VM at exit
// buys nothing, and its destructor calls back into inline standard-library code of ours, which
// UBSan's vptr check cannot see through.
JSContextGroupRef process_group() {
  static JSContextGroupRef group = JSContextGroupCreate();
  return group;
}

// A line that starts with an import statement after the leading ones, which the engine's
// script parser rejects.
bool has_late_import(std::string_view body) {
  // For the body "a();\nimport x" the first newline is at 4, so the first line is "a();" and pos
  // moves to 5. No newline follows, min() turns npos into the size 13, and the line "import x"
  // matches. The test is textual and sees only column one, which suffices for a hint printed after
  // evaluation has already failed.
  for (std::size_t pos = 0; pos < body.size();) {
    const std::size_t end = std::min(body.find('\n', pos), body.size());
    const std::string_view line = body.substr(pos, end - pos);
    if (line.starts_with("import ") || line.starts_with("import{")) {
      return true;
    }
    pos = end + 1;
  }
  return false;
}

}  // namespace

// Private data of one imported function object, owned by that object and deleted by its finalizer.
// `entry` points into the class registry, so the registry must outlive every context that imported
// from it. `label`, such as "Class.function", names the function in argument errors.
struct Runtime::CallTarget {
  const FunctionEntry* entry;
  std::string label;
};

// A JavaScript function held by native code. Whoever drops the last reference, on whatever
// thread, the release (unprotect, listener count) happens on the engine thread.
class Runtime::JsFunctionHandle {
 public:
  // Takes over a protection and a live-function count that from_js has already added; the
  // constructor adds neither itself.
  JsFunctionHandle(std::weak_ptr<Runtime> runtime, JSObjectRef function)
      : runtime_(std::move(runtime)), function_(function) {}
  ~JsFunctionHandle() {
    // The closure copies both members instead of capturing `this`, because the handle no longer
    // exists by the time a posted release runs. If the runtime has gone too, there is nothing left
    // to release.
    auto release = [runtime = runtime_, function = function_] {
      if (auto rt = runtime.lock()) {
        rt->release_function(function);
      }
    };
    if (is_engine_thread()) {
      release();
    } else {
      post_to_engine(release);
    }
  }
  const std::weak_ptr<Runtime>& runtime() const { return runtime_; }
  JSObjectRef function() const { return function_; }

 private:
  std::weak_ptr<Runtime> runtime_;
  JSObjectRef function_;
};

namespace {

// Gives a held JavaScript function the interface native code uses for callbacks. The handle is
// stored as shared_ptr<void> because JsFunctionHandle is a private nested class of Runtime that
// cannot be named here; Runtime::to_js casts it back.
class JsFunction final : public Function {
 public:
  // `run(args, now)` calls the function at once when `now` is set, else queues the call;
  // `each(text, count, go_on)` is call_each_on_engine, false when the text did not parse.
  using Run = std::function<void(std::vector<Value>, bool now)>;
  using Each = std::function<bool(const std::string&, std::size_t, const std::function<bool()>&)>;
  JsFunction(std::shared_ptr<void> handle, Run run, Each each)
      : handle_(std::move(handle)), run_(std::move(run)), each_(std::move(each)) {}
  void call(std::vector<Value> args) override { run_(std::move(args), false); }
  void call_on_engine(std::vector<Value> args) override { run_(std::move(args), true); }
  bool takes_json_text() const override { return true; }
  void call_each_on_engine(const std::string& text, std::size_t count,
                           const std::function<bool()>& go_on) override {
    // False means the batch could not be started, and the base class then delivers it instead.
    // Once a listener has been called the result must be true, or values would be delivered twice.
    if (!each_(text, count, go_on)) {
      Function::call_each_on_engine(text, count, go_on);
    }
  }
  const std::shared_ptr<void>& handle() const { return handle_; }

 private:
  std::shared_ptr<void> handle_;
  Run run_;
  Each each_;
};

// Makes a cursor over one batch of listener values: each call of the cursor calls the listener
// with the next value and the global object as `this`, as a direct engine call does. Taken
// before any bundle code runs, so that a bundle replacing Reflect.apply changes nothing here.
constexpr const char* kCursorSource = R"js((function (global) {
  "use strict";
  const apply = Reflect.apply;
  return function (listener, values) {
    let i = 0;
    return function () { apply(listener, global, [values[i++]]); };
  };
}))js";

}  // namespace

// ---- creation and teardown ----

Runtime::Runtime(const ClassRegistry& registry, RuntimeOptions options,
                 std::function<void(int)> exit)
    : registry_(registry),
      options_(std::move(options)),
      exit_(std::move(exit)),
      wake_(engine_executor()) {}

std::shared_ptr<Runtime> Runtime::create(const ClassRegistry& registry, RuntimeOptions options,
                                         std::function<void(int)> exit) {
  std::shared_ptr<Runtime> rt(new Runtime(registry, std::move(options), std::move(exit)));
  // init() creates callbacks through weak_from_this(), which works only once a shared_ptr owns the
  // object, so this setup cannot move into the constructor. The self reference is a deliberate
  // cycle that finish() breaks after teardown.
  rt->self_ = rt;
  rt->init();
  return rt;
}

void Runtime::init() {
  // Only objects of a class made with JSClassCreate can carry private data. The global object
  // needs such a class so that from() can find the runtime from any context passed to a static
  // callback.
  JSClassDefinition global = kJSClassDefinitionEmpty;
  global.className = "global";
  global_class_ = JSClassCreate(&global);

  // Objects of a custom class do not inherit from Function.prototype, so whoever creates one sets
  // the prototype afterwards to give the bundle call, apply and bind.
  JSClassDefinition call = kJSClassDefinitionEmpty;
  call.className = "Function";
  call.callAsFunction = &Runtime::call_callback;
  call.finalize = [](JSObjectRef o) { delete static_cast<CallTarget*>(JSObjectGetPrivate(o)); };
  call_class_ = JSClassCreate(&call);

  JSClassDefinition native = kJSClassDefinitionEmpty;
  native.className = "Function";
  native.callAsFunction = &Runtime::native_function_callback;
  // Each wrapper object owns a heap copy of the FunctionRef, so the native function stays
  // referenced until the collector finalizes the wrapper.
  native.finalize = [](JSObjectRef o) { delete static_cast<FunctionRef*>(JSObjectGetPrivate(o)); };
  native_function_class_ = JSClassCreate(&native);

  ctx_ = JSGlobalContextCreateInGroup(process_group(), global_class_);
  // Must precede install_globals(), since every host callback reaches the runtime through this
  // pointer.
  JSObjectSetPrivate(JSContextGetGlobalObject(ctx_), this);
  install_globals();
}

Runtime::~Runtime() {
  // Covers a runtime destroyed without finish(). After a normal end ctx_ is already null and
  // teardown is not repeated.
  if (ctx_ != nullptr) {
    teardown();
  }
}

void Runtime::teardown() {
  // Listener registrations and other cleanup hooks of this context end first.
  framework_context_->end();
  wake_.cancel();
  // Each JSValueProtect needs its matching unprotect while the context still exists, so all the
  // releases below come before JSGlobalContextRelease.
  for (auto& [id, timer] : timers_) {
    JSValueUnprotect(ctx_, timer.callback);
    JSValueUnprotect(ctx_, timer.args);
  }
  timers_.clear();
  due_.clear();
  for (auto& [key, object] : classes_) {
    JSValueUnprotect(ctx_, object);
  }
  classes_.clear();
  JSValueUnprotect(ctx_, format_);
  JSValueUnprotect(ctx_, cursor_factory_);
  JSValueUnprotect(ctx_, type_error_ctor_);
  JSValueUnprotect(ctx_, json_stringify_);
  JSValueUnprotect(ctx_, function_prototype_);
  // From here on from() returns null, and a callback that still arrives returns undefined instead
  // of touching a runtime that is going away.
  JSObjectSetPrivate(JSContextGetGlobalObject(ctx_), nullptr);
  JSGlobalContextRelease(ctx_);
  // The null context marks the runtime as torn down: settle() and release_function() check it,
  // because native code may still complete a call or drop a listener later.
  ctx_ = nullptr;
  JSClassRelease(global_class_);
  JSClassRelease(call_class_);
  JSClassRelease(native_function_class_);
}

void Runtime::finish(int code) {
  if (exiting_) {
    return;
  }
  // Set at once, although teardown comes later. It stops native calls, listener calls and further
  // error reports in the rest of the current turn, and makes the first exit code the one that
  // counts.
  exiting_ = true;
  std::fflush(stdout);
  // Teardown waits for the current turn to return out of the engine.
  asio::post(engine_executor(), [self = shared_from_this(), code] {
    self->teardown();
    // Drops the self reference, but the captured `self` keeps the object alive until exit_ has
    // returned.
    self->self_.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    self->exit_(code);
  });
}

Runtime* Runtime::from(JSContextRef ctx) {
  // Null once teardown has cleared the pointer, which is why the callbacks test the result before
  // using it.
  return static_cast<Runtime*>(JSObjectGetPrivate(JSContextGetGlobalObject(ctx)));
}

// ---- globals ----

JSObjectRef Runtime::make_host_function(const char* name, JSObjectCallAsFunctionCallback callback) {
  JsString s(name);
  return JSObjectMakeFunctionWithCallback(ctx_, s, callback);
}

void Runtime::define(JSObjectRef object, const char* name, JSValueRef value, bool enumerable) {
  // The bundle can neither reassign nor delete the property. This protects only the binding: the
  // `args` array, for instance, can still have its elements changed.
  JSPropertyAttributes attributes = kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete;
  if (!enumerable) {
    attributes |= kJSPropertyAttributeDontEnum;
  }
  JSObjectSetProperty(ctx_, object, JsString(name), value, attributes, nullptr);
}

void Runtime::install_globals() {
  JSObjectRef global = JSContextGetGlobalObject(ctx_);
  JSValueRef exception = nullptr;
  JsString prelude(prelude_source());
  // The prelude evaluates to a factory function. Calling it with the native `write` function
  // returns the formatter that describe() later uses to turn thrown values into text.
  JSValueRef factory =
      JSEvaluateScript(ctx_, prelude, nullptr, JsString("host:prelude"), 1, &exception);
  JSValueRef write = make_host_function("write", &Runtime::write_callback);
  format_ = as_object(
      ctx_, JSObjectCallAsFunction(ctx_, as_object(ctx_, factory), nullptr, 1, &write, &exception));
  if (exception != nullptr || format_ == nullptr) {
    std::fprintf(stderr, "fatal: the host prelude failed\n");
    std::abort();
  }
  // The collector does not scan the fields of this heap object, so each JavaScript object kept in
  // a member has to be protected explicitly and unprotected in teardown().
  JSValueProtect(ctx_, format_);
  JSValueRef cursor_maker =
      JSEvaluateScript(ctx_, JsString(kCursorSource), nullptr, JsString("host:cursor"), 1, nullptr);
  JSValueRef global_value = global;
  cursor_factory_ = as_object(ctx_, JSObjectCallAsFunction(ctx_, as_object(ctx_, cursor_maker),
                                                           nullptr, 1, &global_value, nullptr));
  if (cursor_factory_ == nullptr) {
    std::fprintf(stderr, "fatal: the host prelude failed\n");
    std::abort();
  }
  JSValueProtect(ctx_, cursor_factory_);
  type_error_ctor_ =
      as_object(ctx_, JSObjectGetProperty(ctx_, global, JsString("TypeError"), nullptr));
  JSValueProtect(ctx_, type_error_ctor_);
  JSObjectRef json = as_object(ctx_, JSObjectGetProperty(ctx_, global, JsString("JSON"), nullptr));
  // Taken before the bundle runs, so a bundle that replaces JSON.stringify does not affect how
  // arguments are converted.
  json_stringify_ =
      as_object(ctx_, JSObjectGetProperty(ctx_, json, JsString("stringify"), nullptr));
  JSValueProtect(ctx_, json_stringify_);
  // This function is never called. It exists only so that its prototype, the context's
  // Function.prototype, can be read and given to the custom function objects.
  JSObjectRef any_function = make_host_function("f", &Runtime::write_callback);
  function_prototype_ = as_object(ctx_, JSObjectGetPrototype(ctx_, any_function));
  JSValueProtect(ctx_, function_prototype_);

  define(global, "setTimeout", make_host_function("setTimeout", &Runtime::set_timeout_callback));
  define(global, "setInterval", make_host_function("setInterval", &Runtime::set_interval_callback));
  define(global, "clearTimeout",
         make_host_function("clearTimeout", &Runtime::clear_timer_callback));
  define(global, "clearInterval",
         make_host_function("clearInterval", &Runtime::clear_timer_callback));
  install_framework_object();
  JSGlobalContextSetUnhandledRejectionCallback(
      ctx_, make_host_function("unhandledRejection", &Runtime::rejection_callback), nullptr);
}

void Runtime::install_framework_object() {
  JSObjectRef framework = JSObjectMake(ctx_, nullptr, nullptr);
  define(framework, "exit", make_host_function("exit", &Runtime::exit_callback), true);
  JSObjectRef args = JSObjectMakeArray(ctx_, 0, nullptr, nullptr);
  for (unsigned i = 0; i < options_.args.size(); ++i) {
    JSObjectSetPropertyAtIndex(ctx_, args, i, make_string_value(ctx_, options_.args[i]), nullptr);
  }
  define(framework, "args", args, true);
  if (options_.headless) {
    install_harness(framework);
  }
  // A weak reference suffices here: the callback ends the application with status 0 if the runtime
  // still exists, and does not prolong the runtime's life.
  install_window_object(ctx_, framework, *this, options_.headless, [weak = weak_from_this()] {
    if (auto rt = weak.lock()) {
      rt->finish(0);
    }
  });
  define(JSContextGetGlobalObject(ctx_), "framework", framework);
}

void Runtime::install_harness(JSObjectRef framework) {
  JSObjectRef harness = JSObjectMake(ctx_, nullptr, nullptr);
  define(harness, "install", make_host_function("install", &Runtime::harness_install_callback),
         true);
  define(harness, "call", make_host_function("call", &Runtime::harness_call_callback), true);
  define(framework, "harness", harness, true);
}

// ---- the bundle ----

void Runtime::run_bundle(std::string_view source, const std::string& source_url) {
  auto known = [this](std::string_view set) {
    for (const auto& s : registry_.sets()) {
      if (s.name() == set) {
        return true;
      }
    }
    return false;
  };
  // A rewrite failure ends with status 1 before any of the bundle has been evaluated.
  auto body = rewrite_imports(source, kImportFunction, known);
  if (!body) {
    std::fprintf(stderr, "%s: %s\n", source_url.c_str(), body.error().detail.c_str());
    finish(1);
    return;
  }
  // The prefix shares the first line, so line numbers in reports match the file. The failure
  // handler is attached inside the same engine call: between two calls the microtasks drain and
  // an early top-level throw would already count as an unhandled rejection.
  const std::string wrapped = std::string("(function (") + kImportFunction +
                              ", failed) { (async function () {\"use strict\";" + *body +
                              "\n})().catch(failed); })";
  activity();
  JSValueRef exception = nullptr;
  // This evaluates only the outer function expression, so no bundle statement runs yet. An
  // exception at this point therefore comes from parsing the wrapped text, which is why the hint
  // about late imports belongs in this branch.
  JSValueRef main =
      JSEvaluateScript(ctx_, JsString(wrapped), nullptr, JsString(source_url), 1, &exception);
  if (exception != nullptr) {
    report_uncaught(exception, "Uncaught ");
    if (has_late_import(*body)) {
      std::fprintf(stderr, "note: import statements must come before any other statement\n");
    }
    return;
  }
  // The order must match the wrapper's parameters: first the import function, then the failure
  // handler.
  JSValueRef args[] = {make_host_function("import", &Runtime::import_callback),
                       make_host_function("bundleFailed", &Runtime::top_level_failure_callback)};
  // An exception thrown by the bundle's own code rejects the async function's promise and arrives
  // in top_level_failure_callback, not in `exception`.
  JSObjectCallAsFunction(ctx_, as_object(ctx_, main), nullptr, 2, args, &exception);
  if (exception != nullptr) {
    report_uncaught(exception, "Uncaught ");
    return;
  }
  // A bundle that starts no timer, native call or listener ends here with status 0. A top-level
  // await on a promise that nothing native will settle does not count as pending work and does not
  // hold the application open.
  idle_check();
}

JSValueRef Runtime::top_level_failure_callback(JSContextRef ctx, JSObjectRef, JSObjectRef,
                                               size_t argc, const JSValueRef argv[], JSValueRef*) {
  if (Runtime* rt = from(ctx)) {
    rt->report_uncaught(argc > 0 ? argv[0] : undefined(ctx), "Uncaught ");
  }
  return undefined(ctx);
}

JSValueRef Runtime::rejection_callback(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                       const JSValueRef argv[], JSValueRef*) {
  if (Runtime* rt = from(ctx)) {
    rt->report_uncaught(argc > 1 ? argv[1] : undefined(ctx), "Uncaught (in promise) ");
  }
  return undefined(ctx);
}

// ---- imports and class objects ----

JSValueRef Runtime::import_callback(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                    const JSValueRef argv[], JSValueRef* exception) {
  Runtime* rt = from(ctx);
  if (rt == nullptr || argc < 2) {
    return undefined(ctx);
  }
  return rt->import_names(argv[0], argv[1], exception);
}

JSValueRef Runtime::import_names(JSValueRef set_value, JSValueRef names, JSValueRef* exception) {
  const std::string set = value_to_utf8(ctx_, set_value, nullptr);
  const UiSet* ui_set = nullptr;
  for (const auto& s : registry_.sets()) {
    ui_set = s.name() == set ? &s : ui_set;
  }
  JSObjectRef out = JSObjectMake(ctx_, nullptr, nullptr);
  if (ui_set == nullptr) {
    // An unknown module name gives an empty object and no exception, whereas an unknown class in a
    // known module throws a SyntaxError below.
    return out;
  }
  JSObjectRef list = as_object(ctx_, names);
  if (list == nullptr) {
    // `import * as ns`: every class of the set.
    for (const auto& entry : ui_set->classes()) {
      define(out, entry.name.c_str(), class_object(set, entry), true);
    }
    return out;
  }
  const auto n = static_cast<unsigned>(
      JSValueToNumber(ctx_, JSObjectGetProperty(ctx_, list, JsString("length"), nullptr), nullptr));
  for (unsigned i = 0; i < n; ++i) {
    const std::string name =
        value_to_utf8(ctx_, JSObjectGetPropertyAtIndex(ctx_, list, i, nullptr), nullptr);
    const ClassEntry* entry = registry_.find_class(set, name);
    if (entry == nullptr) {
      JSValueRef message =
          make_string_value(ctx_, "the module \"" + set + "\" has no class named " + name);
      JSObjectRef ctor = as_object(ctx_, JSObjectGetProperty(ctx_, JSContextGetGlobalObject(ctx_),
                                                             JsString("SyntaxError"), nullptr));
      *exception = JSObjectCallAsConstructor(ctx_, ctor, 1, &message, nullptr);
      return undefined(ctx_);
    }
    define(out, name.c_str(), class_object(set, *entry), true);
  }
  return out;
}

JSObjectRef Runtime::class_object(const std::string& set, const ClassEntry& entry) {
  // The zero byte keeps pairs apart that would otherwise join to the same text: "a" with "bc" and
  // "ab" with "c" give different keys. The cache also means that importing a class twice yields
  // the same object.
  const std::string key = set + '\0' + entry.name;
  if (auto it = classes_.find(key); it != classes_.end()) {
    return it->second;
  }
  // Materialised on first import: exactly the table's functions, as static functions.
  JSObjectRef cls = JSObjectMake(ctx_, nullptr, nullptr);
  for (const auto& fn : entry.functions) {
    // The function object takes ownership, and the finalizer of call_class_ deletes the target.
    // `&fn` stays valid only while the registry's table is neither moved nor changed.
    auto* target = new CallTarget{&fn, entry.name + "." + fn.name};
    JSObjectRef f = JSObjectMake(ctx_, call_class_, target);
    JSObjectSetPrototype(ctx_, f, function_prototype_);
    define(f, "name", make_string_value(ctx_, fn.name));
    define(f, "length", JSValueMakeNumber(ctx_, static_cast<double>(fn.args.size())));
    define(cls, fn.name.c_str(), f, true);
  }
  define(cls, "name", make_string_value(ctx_, entry.name));
  JSObjectRef object_ctor = as_object(
      ctx_, JSObjectGetProperty(ctx_, JSContextGetGlobalObject(ctx_), JsString("Object"), nullptr));
  JSValueRef freeze = JSObjectGetProperty(ctx_, object_ctor, JsString("freeze"), nullptr);
  JSValueRef arg = cls;
  // Freezing has to follow the last define(), because a frozen object accepts no new properties.
  JSObjectCallAsFunction(ctx_, as_object(ctx_, freeze), nullptr, 1, &arg, nullptr);
  JSValueProtect(ctx_, cls);
  classes_.emplace(key, cls);
  return cls;
}

// ---- native calls ----

JSValueRef Runtime::call_callback(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc,
                                  const JSValueRef argv[], JSValueRef* exception) {
  Runtime* rt = from(ctx);
  auto* target = static_cast<CallTarget*>(JSObjectGetPrivate(function));
  // The global may outlive the runtime's pointer, and bundle code can keep running in the turn
  // that called finish(). In both cases the call quietly yields undefined and no native code runs.
  if (rt == nullptr || target == nullptr || rt->exiting_) {
    return undefined(ctx);
  }
  return rt->call(*target, argc, argv, exception);
}

JSValueRef Runtime::call(const CallTarget& target, size_t argc, const JSValueRef argv[],
                         JSValueRef* exception) {
  const FunctionEntry& entry = *target.entry;
  // Decides how failures reach the bundle: a synchronous entry throws, an asynchronous one returns
  // a rejected promise, even when the fault lies in its arguments.
  const bool async = entry.kind == CallKind::async;
  std::vector<Value> args;
  args.reserve(entry.args.size());
  // Objects for JSON-kind arguments cross in one piece (see to_json_fast).
  std::vector<std::optional<base::Json>> json_args;
  // Only the table's arguments are converted; extra ones are ignored, as the frame does.
  for (std::size_t i = 0; i < entry.args.size(); ++i) {
    // With two arguments in the table and a call f(1), index 1 is not below argc, so a default
    // Value takes its place and the native side still sees two.
    if (i >= argc) {
      args.emplace_back();
      continue;
    }
    if (entry.args[i].json && JSValueIsObject(ctx_, argv[i])) {
      if (auto json = to_json_fast(ctx_, json_stringify_, argv[i])) {
        // The empty Value keeps positions aligned. If only the second of three arguments is a JSON
        // object, args[1] is a placeholder, json_args grows to three and only json_args[1] is
        // filled. When the fast conversion yields nothing, the argument falls through to to_value.
        args.emplace_back();
        json_args.resize(entry.args.size());
        json_args[i] = std::move(json);
        continue;
      }
    }
    JSValueRef thrown = nullptr;
    auto v = to_value(ctx_, argv[i], *this, &thrown);
    // A conversion can fail in two ways: bundle code threw during it, and that value is passed on
    // unchanged, or the value was unsuitable, and the message becomes a TypeError.
    if (!v && thrown == nullptr) {
      thrown = type_error(argument_error_text(target.label, entry.args[i].name, v.error()));
    }
    if (thrown != nullptr) {
      if (!async) {
        *exception = thrown;
        return undefined(ctx_);
      }
      // No native call was started, so this promise is not counted in pending_calls_ and settle()
      // must not see it. Its two protected functions are released right here instead.
      Deferred d{};
      JSObjectRef promise = make_deferred(&d);
      JSObjectCallAsFunction(ctx_, d.reject, nullptr, 1, &thrown, nullptr);
      JSValueUnprotect(ctx_, d.resolve);
      JSValueUnprotect(ctx_, d.reject);
      return promise;
    }
    args.push_back(std::move(*v));
  }
  CallHost host(framework_context_, std::move(args), std::move(json_args));
  if (!async) {
    std::optional<Settled> result;
    // The callback writes to a local variable, so a synchronous entry has to settle before
    // invoke() returns. If `result` is still empty then, the bundle gets an error with the message
    // "internal".
    invoke(entry, host, [&result](Settled s) { result = std::move(s); });
    if (!result || !*result) {
      *exception =
          error_object(result ? result->error() : CallError{CallError::Kind::error, "internal"});
      return undefined(ctx_);
    }
    return js::to_js(ctx_, **result, *this);
  }
  Deferred d{};
  JSObjectRef promise = make_deferred(&d);
  // Counted before invoke(), because the entry may settle during that call. settle() would
  // otherwise decrement the unsigned counter from 0 and wrap it.
  ++pending_calls_;
  invoke(entry, host, settler(d));
  return promise;
}

std::function<void(Settled)> Runtime::settler(Deferred deferred) {
  // Holding the runtime weakly means that a slow native call does not keep it alive; a result
  // arriving after its destruction is dropped.
  return [weak = weak_from_this(), deferred](Settled result) {
    if (auto rt = weak.lock()) {
      rt->settle(deferred, std::move(result));
    }
  };
}

JSObjectRef Runtime::make_deferred(Deferred* out) {
  JSObjectRef promise = JSObjectMakeDeferredPromise(ctx_, &out->resolve, &out->reject, nullptr);
  // The two functions are next stored in native closures that the collector cannot see. Each
  // make_deferred() therefore needs one matching pair of unprotects, done by settle() or by the
  // argument error path in call().
  JSValueProtect(ctx_, out->resolve);
  JSValueProtect(ctx_, out->reject);
  return promise;
}

void Runtime::settle(Deferred deferred, Settled result) {
  --pending_calls_;
  // Teardown has already released the context, so the protected functions must not be touched any
  // more.
  if (ctx_ == nullptr) {
    return;
  }
  // While exiting, the promise is left unsettled so that no more bundle code runs, but the context
  // still exists and the protections below are still returned.
  if (!exiting_) {
    activity();
    JSValueRef value = result ? js::to_js(ctx_, *result, *this) : error_object(result.error());
    JSValueRef exception = nullptr;
    JSObjectCallAsFunction(ctx_, result ? deferred.resolve : deferred.reject, nullptr, 1, &value,
                           &exception);
  }
  JSValueUnprotect(ctx_, deferred.resolve);
  JSValueUnprotect(ctx_, deferred.reject);
  // Checked last, because resolving the promise may have run continuations that started new calls
  // or timers.
  idle_check();
}

JSObjectRef Runtime::error_object(const CallError& error) {
  JSValueRef message = make_string_value(ctx_, error.message);
  if (error.kind == CallError::Kind::type_error) {
    return JSObjectCallAsConstructor(ctx_, type_error_ctor_, 1, &message, nullptr);
  }
  return JSObjectMakeError(ctx_, 1, &message, nullptr);
}

JSValueRef Runtime::type_error(const std::string& message) {
  return error_object(CallError{CallError::Kind::type_error, message});
}

// ---- functions crossing ----

FunctionRef Runtime::from_js(JSContextRef, JSObjectRef function) {
  JSValueProtect(ctx_, function);
  // Protection and count are taken per crossing, not per function. Passing the same listener twice
  // gives two handles, two protections and a count of 2, and the application can become idle only
  // after both handles are gone.
  ++live_functions_;
  auto handle = std::make_shared<JsFunctionHandle>(weak_from_this(), function);
  // With `now` set the caller must already be on the engine thread, since the listener runs inside
  // this call. The closure shares the handle, which keeps the function protected for as long as a
  // queued call is waiting.
  auto run = [handle](std::vector<Value> args, bool now) {
    if (now) {
      if (auto rt = handle->runtime().lock()) {
        rt->call_listener(handle->function(), std::move(args));
      }
      return;
    }
    post_to_engine([handle, args = std::move(args)]() mutable {
      if (auto rt = handle->runtime().lock()) {
        rt->call_listener(handle->function(), std::move(args));
      }
    });
  };
  auto each = [handle](const std::string& text, std::size_t count,
                       const std::function<bool()>& go_on) {
    auto rt = handle->runtime().lock();
    // A vanished runtime reports true, meaning handled, so that the caller does not fall back to
    // delivering the batch value by value.
    return !rt || rt->call_listener_each(handle->function(), text, count, go_on);
  };
  return std::make_shared<JsFunction>(handle, std::move(run), std::move(each));
}

JSValueRef Runtime::to_js(JSContextRef, const FunctionRef& function) {
  if (auto* js = dynamic_cast<JsFunction*>(function.get())) {
    auto* handle = static_cast<JsFunctionHandle*>(js->handle().get());
    // A function that came from this runtime goes back as the original object, so the bundle can
    // compare it with ===. One from another runtime belongs to a different context and is wrapped
    // like any native function.
    if (handle->runtime().lock().get() == this) {
      return handle->function();
    }
  }
  // A new wrapper is made on each crossing, so the same native function passed twice arrives as
  // two distinct objects.
  JSObjectRef f = JSObjectMake(ctx_, native_function_class_, new FunctionRef(function));
  JSObjectSetPrototype(ctx_, f, function_prototype_);
  return f;
}

JSValueRef Runtime::native_function_callback(JSContextRef ctx, JSObjectRef function, JSObjectRef,
                                             size_t argc, const JSValueRef argv[],
                                             JSValueRef* exception) {
  Runtime* rt = from(ctx);
  auto* fn = static_cast<FunctionRef*>(JSObjectGetPrivate(function));
  if (rt == nullptr || fn == nullptr || rt->exiting_) {
    return undefined(ctx);
  }
  std::vector<Value> args;
  // No table describes these functions, so every argument given is converted. Positions in the
  // error text count from zero: a bad second argument reads "argument 1: ...".
  for (size_t i = 0; i < argc; ++i) {
    auto v = to_value(ctx, argv[i], *rt, exception);
    if (!v) {
      if (*exception == nullptr) {
        *exception = rt->type_error("argument " + std::to_string(i) + ": " + v.error());
      }
      return undefined(ctx);
    }
    args.push_back(std::move(*v));
  }
  (*fn)->call(std::move(args));
  // The native function's call() returns nothing, so the bundle always receives undefined here.
  return undefined(ctx);
}

void Runtime::call_listener(JSObjectRef function, std::vector<Value> args) {
  if (exiting_) {
    return;
  }
  activity();
  // Calls with up to eight arguments need no extra allocation. From nine on the values sit in a
  // vector on the heap, which the collector does not scan, so a JavaScript array holds them as
  // well until the call is over.
  constexpr std::size_t kOnStack = 8;
  if (args.size() <= kOnStack) {
    // The collector scans this thread's stack, so values held here stay reachable.
    JSValueRef values[kOnStack];
    for (std::size_t i = 0; i < args.size(); ++i) {
      values[i] = js::to_js(ctx_, args[i], *this);
    }
    call_js(function, values, args.size());
  } else {
    std::vector<JSValueRef> values;
    JSObjectRef list = JSObjectMakeArray(ctx_, 0, nullptr, nullptr);  // keeps them reachable
    for (unsigned i = 0; i < args.size(); ++i) {
      values.push_back(js::to_js(ctx_, args[i], *this));
      JSObjectSetPropertyAtIndex(ctx_, list, i, values.back(), nullptr);
    }
    call_js(function, values.data(), values.size());
  }
  idle_check();
}

bool Runtime::call_listener_each(JSObjectRef function, const std::string& text, std::size_t count,
                                 const std::function<bool()>& go_on) {
  // Reports true although nothing was delivered: the batch is deliberately dropped, and false
  // would make the caller deliver it another way.
  if (exiting_ || !go_on()) {
    return true;
  }
  // One JSON.parse for the whole batch, then one engine call per value: microtasks still run
  // after each listener call, as they do after any call from outside the engine.
  JSStringRef source = create_parse_source(text);
  JSValueRef values = JSValueMakeFromJSONString(ctx_, source);
  JSStringRelease(source);
  if (values == nullptr) {
    // Both false results occur before the first listener call, so the fallback can start from the
    // first value without repeating any.
    return false;
  }
  JSValueRef args[] = {function, values};
  JSValueRef made = JSObjectCallAsFunction(ctx_, cursor_factory_, nullptr, 2, args, nullptr);
  JSObjectRef next = made != nullptr ? JSValueToObject(ctx_, made, nullptr) : nullptr;
  if (next == nullptr) {
    return false;
  }
  // `next` and `values` stay on this thread's stack, which the collector scans.
  for (std::size_t i = 0; i < count && !exiting_ && go_on(); ++i) {
    activity();
    call_js(next, nullptr, 0);
  }
  idle_check();
  return true;
}

void Runtime::call_js(JSObjectRef function, const JSValueRef* args, std::size_t count) {
  JSValueRef exception = nullptr;
  // A null `this` makes the engine use the global object.
  JSObjectCallAsFunction(ctx_, function, nullptr, count, args, &exception);
  if (exception != nullptr) {
    report_uncaught(exception, "Uncaught ");
  }
}

void Runtime::release_function(JSObjectRef function) {
  if (ctx_ == nullptr) {
    return;
  }
  JSValueUnprotect(ctx_, function);
  --live_functions_;
  // Dropping a listener counts as activity, so an idle check already under way starts over instead
  // of ending the application on an outdated view.
  activity();
  idle_check();
}

// ---- failures and the end ----

std::string Runtime::describe(JSValueRef value) {
  JSValueRef exception = nullptr;
  // The formatter takes a list of values, so the single value is wrapped in an array.
  JSObjectRef list = JSObjectMakeArray(ctx_, 1, &value, nullptr);
  JSValueRef arg = list;
  JSValueRef text = JSObjectCallAsFunction(ctx_, format_, nullptr, 1, &arg, &exception);
  // Formatting runs JavaScript and may itself throw; a plain string conversion then stands in so
  // that the error is still reported.
  if (exception != nullptr) {
    return value_to_utf8(ctx_, value, &exception);
  }
  return value_to_utf8(ctx_, text, nullptr);
}

void Runtime::report_uncaught(JSValueRef error, const char* prefix) {
  // The first failure ends the application, so later ones, such as rejections caused by it, are
  // not printed.
  if (exiting_) {
    return;
  }
  const std::string text = describe(error);
  std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
  finish(1);
}

void Runtime::activity() {
  ++activity_;
}

bool Runtime::idle() const {
  // Any one of these keeps the application open: a timer still in the map, an unsettled promise or
  // a JavaScript function held by native code.
  return timers_.empty() && pending_calls_ == 0 && live_functions_ == 0;
}

// Once the engine side looks idle, a round trip through the main queue makes sure that work
// queued there earlier has run; if nothing happened meanwhile the application is done.
void Runtime::idle_check() {
  // At most one round trip is under way at a time. Calls made meanwhile can return early, because
  // the counter comparison at its end notices what they stood for.
  if (exiting_ || idle_check_posted_ || !idle()) {
    return;
  }
  idle_check_posted_ = true;
  // Suppose the counter is 7 here and a promise settles during the trip, making it 8. The values
  // differ, so the result is void and idle_check() runs again, either returning because work is
  // pending or starting a new trip from 8.
  const std::uint64_t seen = activity_;
  auto weak = weak_from_this();
  dispatch::main_queue().async([weak, seen] {
    post_to_engine([weak, seen] {
      auto rt = weak.lock();
      if (!rt) {
        return;
      }
      // Cleared before the recheck below, which would otherwise return at once and leave the
      // application without any further idle check from this path.
      rt->idle_check_posted_ = false;
      if (rt->activity_ == seen) {
        if (!rt->exiting_ && rt->idle()) {
          rt->finish(0);
        }
      } else {
        rt->idle_check();
      }
    });
  });
}

}  // namespace framework::js

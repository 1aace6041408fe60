#pragma once
// One JavaScript context running a bundle on the engine thread: the host globals (`console`,
// timers, `framework`), imports of native classes, native calls and their promises, and the
// bookkeeping that ends the application once nothing is left to wait for. Every member is
// engine-thread only: the context is created there and touched nowhere else.
//
//   post_to_engine([&] {
//     auto rt = Runtime::create(registry, {.headless = false, .args = {}}, exit);
//     rt->run_bundle(source, "bundle.js");
//   });

#include <JavaScriptCore/JavaScript.h>

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/framework/context.hpp"
#include "platform/framework/invoke.hpp"
#include "platform/framework/js/convert.hpp"
#include "platform/framework/ui_set.hpp"

namespace framework::js {

struct RuntimeOptions {
  bool headless = false;          // offers `framework.harness`
  std::vector<std::string> args;  // `framework.args`
};

class Runtime final : public std::enable_shared_from_this<Runtime>, public FunctionBridge {
 public:
  // Engine thread. `exit` runs once, on the engine thread, after the context has been torn
  // down (cleanup hooks run, engine context released), with the exit status: the argument of
  // `framework.exit`, 1 after an uncaught exception or unhandled rejection, 0 once nothing is
  // left to wait for. The runtime keeps itself alive until then.
  static std::shared_ptr<Runtime> create(const ClassRegistry& registry, RuntimeOptions options,
                                         std::function<void(int)> exit);
  ~Runtime() override;

  // Rewrites the leading imports, evaluates the bundle as the body of an async function (so
  // top-level await works and the code runs in strict mode, as a module would) and starts it.
  // Load failures are reported on standard error and end the application with status 1.
  void run_bundle(std::string_view source, const std::string& source_url);

  // Ends the application with `code` after the current turn; later calls do nothing.
  void finish(int code);

  // FunctionBridge
  FunctionRef from_js(JSContextRef ctx, JSObjectRef function) override;
  JSValueRef to_js(JSContextRef ctx, const FunctionRef& function) override;

  JSGlobalContextRef context() const { return ctx_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct CallTarget;
  struct Deferred {
    JSObjectRef resolve;
    JSObjectRef reject;
  };
  struct Timer {
    std::pair<Clock::time_point, std::uint64_t> slot;
    std::chrono::milliseconds interval;
    bool repeat;
    JSObjectRef callback;  // protected
    JSObjectRef args;      // protected array
  };
  class JsFunctionHandle;

  Runtime(const ClassRegistry& registry, RuntimeOptions options, std::function<void(int)> exit);
  void init();
  void install_globals();
  void install_framework_object();
  void install_harness(JSObjectRef framework);
  JSObjectRef make_host_function(const char* name, JSObjectCallAsFunctionCallback callback);
  void define(JSObjectRef object, const char* name, JSValueRef value, bool enumerable = false);
  static Runtime* from(JSContextRef ctx);

  // Imports and classes.
  static JSValueRef import_callback(JSContextRef, JSObjectRef, JSObjectRef, size_t,
                                    const JSValueRef[], JSValueRef*);
  JSValueRef import_names(JSValueRef set, JSValueRef names, JSValueRef* exception);
  JSObjectRef class_object(const std::string& set, const ClassEntry& entry);

  // Native calls.
  static JSValueRef call_callback(JSContextRef, JSObjectRef, JSObjectRef, size_t,
                                  const JSValueRef[], JSValueRef*);
  static JSValueRef native_function_callback(JSContextRef, JSObjectRef, JSObjectRef, size_t,
                                             const JSValueRef[], JSValueRef*);
  JSValueRef call(const CallTarget& target, size_t argc, const JSValueRef argv[],
                  JSValueRef* exception);
  JSObjectRef make_deferred(Deferred* out);
  void settle(Deferred deferred, Settled result);
  JSObjectRef error_object(const CallError& error);
  std::function<void(Settled)> settler(Deferred deferred);

  // Host globals.
  static JSValueRef write_callback(JSContextRef, JSObjectRef, JSObjectRef, size_t,
                                   const JSValueRef[], JSValueRef*);
  static JSValueRef set_timeout_callback(JSContextRef, JSObjectRef, JSObjectRef, size_t,
                                         const JSValueRef[], JSValueRef*);
  static JSValueRef set_interval_callback(JSContextRef, JSObjectRef, JSObjectRef, size_t,
                                          const JSValueRef[], JSValueRef*);
  static JSValueRef clear_timer_callback(JSContextRef, JSObjectRef, JSObjectRef, size_t,
                                         const JSValueRef[], JSValueRef*);
  static JSValueRef exit_callback(JSContextRef, JSObjectRef, JSObjectRef, size_t,
                                  const JSValueRef[], JSValueRef*);
  static JSValueRef harness_install_callback(JSContextRef, JSObjectRef, JSObjectRef, size_t,
                                             const JSValueRef[], JSValueRef*);
  static JSValueRef harness_call_callback(JSContextRef, JSObjectRef, JSObjectRef, size_t,
                                          const JSValueRef[], JSValueRef*);
  static JSValueRef rejection_callback(JSContextRef, JSObjectRef, JSObjectRef, size_t,
                                       const JSValueRef[], JSValueRef*);
  static JSValueRef top_level_failure_callback(JSContextRef, JSObjectRef, JSObjectRef, size_t,
                                               const JSValueRef[], JSValueRef*);
  JSValueRef add_timer(bool repeat, size_t argc, const JSValueRef argv[], JSValueRef* exception);
  void clear_timer(std::uint32_t id);
  void arm_timers();
  void run_due_timers();
  JSValueRef harness_call(std::string fake, std::string method, std::vector<base::Json> args);

  // Failures and the end of the application.
  void report_uncaught(JSValueRef error, const char* prefix);
  std::string describe(JSValueRef value);
  void call_js(JSObjectRef function, const JSValueRef* args, std::size_t count);
  void call_listener(JSObjectRef function, std::vector<Value> args);
  // Calls `function` once per value of a batch given as JSON text (see
  // Function::call_each_on_engine); false when the text did not parse.
  bool call_listener_each(JSObjectRef function, const std::string& text, std::size_t count,
                          const std::function<bool()>& go_on);
  void release_function(JSObjectRef function);
  void activity();
  void idle_check();
  bool idle() const;
  void teardown();

  JSValueRef type_error(const std::string& message);

  const ClassRegistry& registry_;
  RuntimeOptions options_;
  std::function<void(int)> exit_;
  std::shared_ptr<Runtime> self_;  // keeps the runtime alive until its teardown
  std::shared_ptr<Context> framework_context_ = Context::create();

  JSGlobalContextRef ctx_ = nullptr;
  JSClassRef global_class_ = nullptr;
  JSClassRef call_class_ = nullptr;
  JSClassRef native_function_class_ = nullptr;
  JSObjectRef format_ = nullptr;                // protected
  JSObjectRef cursor_factory_ = nullptr;        // protected; see kCursorSource
  JSObjectRef type_error_ctor_ = nullptr;       // protected
  JSObjectRef json_stringify_ = nullptr;        // protected; the realm's own, see to_json_fast
  JSObjectRef function_prototype_ = nullptr;    // protected
  std::map<std::string, JSObjectRef> classes_;  // protected class objects by "set\0name"

  asio::steady_timer wake_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::uint32_t> due_;
  std::unordered_map<std::uint32_t, Timer> timers_;
  std::uint32_t next_timer_id_ = 1;
  std::uint64_t timer_sequence_ = 0;

  std::size_t pending_calls_ = 0;   // native and harness promises not yet settled
  std::size_t live_functions_ = 0;  // JavaScript functions held by native code (listeners)
  std::uint64_t activity_ = 0;      // bumped on every turn; an idle check spanning one is void
  bool idle_check_posted_ = false;
  bool exiting_ = false;
};

}  // namespace framework::js

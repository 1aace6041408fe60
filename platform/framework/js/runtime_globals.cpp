// The runtime's host globals other than `console`: timers, `framework.exit` and the headless
// test harness.

#include <cmath>
#include <cstdio>

#include "platform/dispatch/queue.hpp"
#include "platform/framework/engine.hpp"
#include "platform/framework/js/internal/values.hpp"
#include "platform/framework/js/js_string.hpp"
#include "platform/framework/js/runtime.hpp"

namespace framework::js {

using internal::as_object;
using internal::is_function;
using internal::undefined;

namespace {

// Upper bound that add_timer applies to a requested delay before turning it into whole
// milliseconds.
constexpr double kMaxTimerDelayMs = 2147483647.0;  // what browsers allow, about 24.8 days

// An empty method installs the fake.
Settled run_fake(FakeBackend& backend, const std::string& method,
                 const std::vector<base::Json>& args) {
  if (method.empty()) {
    backend.install();
    // Built in place: moving a fresh undefined Value in draws g++ 12's maybe-uninitialized.
    return Settled(tl::in_place);
  }
  // A failed action keeps only the backend's error code, which becomes the code of the rejected
  // call.
  auto answer = backend.call(method, args);
  if (!answer) {
    return tl::unexpected(CallError{CallError::Kind::error, answer.error().code});
  }
  return Value::from_json(*answer);
}

}  // namespace

// ---- console, timers, exit ----

JSValueRef Runtime::write_callback(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                   const JSValueRef argv[], JSValueRef* exception) {
  Runtime* rt = from(ctx);
  if (rt == nullptr || rt->exiting_ || argc < 2) {
    return undefined(ctx);
  }
  // The first argument picks the stream: 2 means stderr, and anything else, including a value that
  // is not a number, means stdout.
  std::FILE* out = JSValueToNumber(ctx, argv[0], nullptr) == 2 ? stderr : stdout;
  std::string text = value_to_utf8(ctx, argv[1], exception);
  text.push_back('\n');
  // Written by length, so a text with zero bytes inside is not cut short; the flush then makes it
  // appear at once even when the stream is a pipe.
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return undefined(ctx);
}

JSValueRef Runtime::set_timeout_callback(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                         const JSValueRef argv[], JSValueRef* exception) {
  Runtime* rt = from(ctx);
  return rt == nullptr || rt->exiting_ ? undefined(ctx)
                                       : rt->add_timer(false, argc, argv, exception);
}

JSValueRef Runtime::set_interval_callback(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                          const JSValueRef argv[], JSValueRef* exception) {
  Runtime* rt = from(ctx);
  return rt == nullptr || rt->exiting_ ? undefined(ctx)
                                       : rt->add_timer(true, argc, argv, exception);
}

// Shared by setTimeout and setInterval. It stores the callback with its extra arguments, queues it
// by deadline and returns the numeric id that clear_timer_callback accepts.
JSValueRef Runtime::add_timer(bool repeat, size_t argc, const JSValueRef argv[],
                              JSValueRef* exception) {
  if (argc < 1 || !is_function(ctx_, argv[0])) {
    *exception = type_error(std::string(repeat ? "setInterval" : "setTimeout") +
                            ": the callback must be a function");
    return undefined(ctx_);
  }
  // A missing, negative or NaN delay becomes 0, and so does one whose conversion throws, since
  // that yields NaN. Fractions are cut by the cast below: 1.9 gives 1 ms, and 0.5 gives 0, which
  // an interval then raises to 1.
  double ms = argc > 1 ? JSValueToNumber(ctx_, argv[1], nullptr) : 0;
  ms = std::isnan(ms) || ms < 0 ? 0 : std::min(ms, kMaxTimerDelayMs);
  // An interval of 0 would spin; browsers and Node treat it as 1 ms.
  auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  if (repeat && delay.count() == 0) {
    delay = std::chrono::milliseconds(1);
  }
  // Arguments after the delay are kept in one JavaScript array, so a single protected object holds
  // them all: setTimeout(f, 10, "a", "b") has argc 4 and stores two elements.
  JSObjectRef args =
      JSObjectMakeArray(ctx_, argc > 2 ? argc - 2 : 0, argc > 2 ? argv + 2 : nullptr, nullptr);
  JSObjectRef callback = as_object(ctx_, argv[0]);
  // The collector does not look inside timers_, so both objects must be protected here. Each
  // protection is released once, by clear_timer or, for a one-shot timer, by run_due_timers after
  // the call.
  JSValueProtect(ctx_, callback);
  JSValueProtect(ctx_, args);
  const std::uint32_t id = next_timer_id_++;
  // The slot pairs the deadline with a running number, so two timers with the same deadline still
  // get different keys in due_ and keep the order in which they were set.
  Timer timer{{Clock::now() + delay, timer_sequence_++}, delay, repeat, callback, args};
  due_.emplace(timer.slot, id);
  timers_.emplace(id, timer);
  // The new timer may be due before the one the wake-up is set for.
  arm_timers();
  return JSValueMakeNumber(ctx_, id);
}

JSValueRef Runtime::clear_timer_callback(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                         const JSValueRef argv[], JSValueRef*) {
  Runtime* rt = from(ctx);
  if (rt != nullptr && argc > 0 && JSValueIsNumber(ctx, argv[0])) {
    const double id = JSValueToNumber(ctx, argv[0], nullptr);
    // The range check comes before the cast because converting an out-of-range double to a 32-bit
    // integer is undefined; NaN fails both comparisons. Fractions are cut, so 3.7 clears timer 3.
    if (id >= 1 && id <= 4294967295.0) {
      rt->clear_timer(static_cast<std::uint32_t>(id));
    }
  }
  return undefined(ctx);
}

// Unknown ids are ignored. That covers a one-shot timer cleared from its own callback:
// run_due_timers has already dropped its entry and releases the objects itself, so nothing is
// unprotected twice.
void Runtime::clear_timer(std::uint32_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) {
    return;
  }
  // The wake-up is left as it is. If it was set for this timer, run_due_timers finds nothing due
  // and arms the next deadline.
  due_.erase(it->second.slot);
  JSValueUnprotect(ctx_, it->second.callback);
  JSValueUnprotect(ctx_, it->second.args);
  timers_.erase(it);
  activity();
  idle_check();
}

// Sets the single wake-up to the earliest deadline in due_, or cancels it when no timer is left.
void Runtime::arm_timers() {
  if (due_.empty()) {
    wake_.cancel();
    return;
  }
  wake_.expires_at(due_.begin()->first.first);
  // The handler holds only a weak reference, so a waiting timer does not keep the runtime alive. A
  // cancelled wait arrives with an error and is ignored.
  wake_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    if (ec) {
      return;
    }
    if (auto rt = weak.lock()) {
      rt->run_due_timers();
    }
  });
}

void Runtime::run_due_timers() {
  // Timers fire in deadline order, ties in the order they were set.
  while (!exiting_ && !due_.empty() && due_.begin()->first.first <= Clock::now()) {
    const std::uint32_t id = due_.begin()->second;
    // The slot is taken out before the callback runs, because the callback may itself set or clear
    // timers and so change due_.
    due_.erase(due_.begin());
    Timer& timer = timers_.at(id);
    JSObjectRef callback = timer.callback;
    JSObjectRef args = timer.args;
    if (timer.repeat) {
      // The next deadline counts from now, not from the missed one, so a late interval does not
      // fire several times to catch up. It is queued before the call so that the callback can
      // clear it.
      timer.slot = {Clock::now() + timer.interval, timer_sequence_++};
      due_.emplace(timer.slot, id);
      // Keep both alive through the call even if the callback clears the interval.
      JSValueProtect(ctx_, callback);
      JSValueProtect(ctx_, args);
    } else {
      // Erasing the entry ends the life of the timer reference, which is why callback and args
      // were copied out first. The protection from add_timer stays in force until the end of this
      // pass.
      timers_.erase(id);
    }
    activity();
    const auto n = static_cast<unsigned>(JSValueToNumber(
        ctx_, JSObjectGetProperty(ctx_, args, JsString("length"), nullptr), nullptr));
    // The collector does not scan this vector's storage; the values stay alive through the
    // protected args array.
    std::vector<JSValueRef> values;
    for (unsigned i = 0; i < n; ++i) {
      values.push_back(JSObjectGetPropertyAtIndex(ctx_, args, i, nullptr));
    }
    call_js(callback, values.data(), values.size());
    // Without a context there is nothing left to unprotect against, and no timer to arm again.
    if (ctx_ == nullptr) {
      return;
    }
    JSValueUnprotect(ctx_, callback);
    JSValueUnprotect(ctx_, args);
  }
  if (!exiting_) {
    arm_timers();
    idle_check();
  }
}

JSValueRef Runtime::exit_callback(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                  const JSValueRef argv[], JSValueRef*) {
  if (Runtime* rt = from(ctx)) {
    double code = argc > 0 ? JSValueToNumber(ctx, argv[0], nullptr) : 0;
    // NaN and infinities become 0. The remainder is taken before the cast, so a huge number cannot
    // overflow the int: 259.9 gives 3, and -1 stays -1.
    code = std::isfinite(code) ? std::trunc(code) : 0;
    rt->finish(static_cast<int>(std::fmod(code, 256.0)));
  }
  return undefined(ctx);
}

// ---- headless harness ----

JSValueRef Runtime::harness_install_callback(JSContextRef ctx, JSObjectRef, JSObjectRef,
                                             size_t argc, const JSValueRef argv[], JSValueRef*) {
  Runtime* rt = from(ctx);
  if (rt == nullptr || rt->exiting_) {
    return undefined(ctx);
  }
  std::string fake = argc > 0 ? value_to_utf8(ctx, argv[0], nullptr) : std::string();
  return rt->harness_call(std::move(fake), std::string(), {});
}

JSValueRef Runtime::harness_call_callback(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                          const JSValueRef argv[], JSValueRef* exception) {
  Runtime* rt = from(ctx);
  if (rt == nullptr || rt->exiting_) {
    return undefined(ctx);
  }
  std::string fake = argc > 0 ? value_to_utf8(ctx, argv[0], nullptr) : std::string();
  std::string method = argc > 1 ? value_to_utf8(ctx, argv[1], nullptr) : std::string();
  // An empty method has to be refused here, since harness_call would take it as a request to
  // install the fake.
  if (method.empty()) {
    *exception = rt->type_error("framework.harness.call: `method`: expected a non-empty string");
    return undefined(ctx);
  }
  std::vector<base::Json> args;
  for (size_t i = 2; i < argc; ++i) {
    auto v = to_value(ctx, argv[i], *rt, exception);
    if (!v) {
      // An exception already set by the conversion is kept; otherwise the message names the
      // argument, counted from 0 after the method, so argv[2] is argument 0.
      if (*exception == nullptr) {
        *exception = rt->type_error("framework.harness.call: argument " + std::to_string(i - 2) +
                                    ": " + v.error());
      }
      return undefined(ctx);
    }
    args.push_back(v->to_json());
  }
  return rt->harness_call(std::move(fake), std::move(method), std::move(args));
}

// An empty method installs the fake. Fake actions run off the engine thread: an action may wait
// for something the engine thread has to do.
JSValueRef Runtime::harness_call(std::string fake, std::string method,
                                 std::vector<base::Json> args) {
  Deferred d{};
  JSObjectRef promise = make_deferred(&d);
  ++pending_calls_;
  FakeBackend* backend = registry_.find_fake(fake);
  auto done = settler(d);
  // An unknown fake rejects the promise instead of throwing, so scripts handle it like any other
  // failed call.
  if (backend == nullptr) {
    done(tl::unexpected(CallError{CallError::Kind::error, "fake_not_found"}));
    return promise;
  }
  dispatch::global_queue().async(
      [backend, method = std::move(method), args = std::move(args), done = std::move(done)] {
        Settled result = run_fake(*backend, method, args);
        // The result travels back to the engine thread before the promise is settled, because the
        // action ran on a queue thread.
        post_to_engine([done, result = std::move(result)] { done(result); });
      });
  return promise;
}

}  // namespace framework::js

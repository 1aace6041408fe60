#pragma once
// Function tables of native classes and the call frame every native function follows:
// arguments converted in order (a failure is a TypeError "{label}: `{arg}`: {detail}" and the
// body never runs), synchronous bodies run on the engine thread, asynchronous bodies become
// coroutines polled on the engine thread and settled as promises. A body fails with an error
// code, which JavaScript sees as an Error whose message is exactly the code.
//
//   ClassEntry push{"PushNative", {
//       async_function<>("PushNative", "permission", {}, permission_body),
//       sync_function<FunctionRef>("PushNative", "onEvent", {"listener"}, on_event_body)}};

#include <array>
#include <asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/framework/call_host.hpp"
#include "platform/framework/conversions.hpp"

namespace framework {

enum class CallKind { sync, async };

// Whether a function yields a value; those that yield nothing return or resolve undefined.
enum class Yields { value, nothing };

struct ArgSpec {
  std::string name;
  bool optional = false;
  // The body takes the argument as JSON: a host may hand it over converted already.
  bool json = false;
};

struct CallError {
  enum class Kind { type_error, error };
  Kind kind;
  std::string message;

  friend bool operator==(const CallError& a, const CallError& b) {
    return a.kind == b.kind && a.message == b.message;
  }
};

using BodyResult = base::Result<Value>;
using AsyncBody = asio::awaitable<BodyResult>;

// A converted asynchronous call, ready to be started by the framework.
struct AsyncStart {
  std::function<AsyncBody()> start;
};

// What the call shim hands the framework: a synchronous result, a failure, or an async start.
using CallOutcome = std::variant<Value, CallError, AsyncStart>;

struct FunctionEntry {
  std::string name;
  CallKind kind;
  std::vector<ArgSpec> args;
  std::function<CallOutcome(CallHost&)> shim;
  Yields yields = Yields::value;
  std::string type_text;  // always empty: no declared argument or result types
};

struct ClassEntry {
  std::string name;
  std::vector<FunctionEntry> functions;
};

std::string argument_error_text(std::string_view label, std::string_view arg,
                                std::string_view detail);

namespace internal {

template <class T>
constexpr bool is_json_arg =
    std::is_same_v<T, base::Json> || std::is_same_v<T, std::optional<base::Json>>;

// Argument i converted to T; a JSON argument that the host has already converted is taken as
// it is.
template <class T>
Converted<T> convert_arg(CallHost& host, std::size_t i) {
  if constexpr (is_json_arg<T>) {
    if (auto json = host.take_json_arg(i)) {
      return T(std::move(*json));
    }
  }
  return ArgKind<T>::convert(host.arg(i));
}

template <class... Args, std::size_t... I>
tl::expected<std::tuple<Args...>, CallError> convert_all(
    CallHost& host, const std::string& label, const std::array<std::string, sizeof...(Args)>& names,
    std::index_sequence<I...>) {
  std::tuple<Converted<Args>...> converted;
  std::optional<CallError> failure;
  // Converts in argument order and stops at the first failure.
  (
      [&] {
        if (failure) {
          return;
        }
        std::get<I>(converted) = convert_arg<Args>(host, I);
        if (!std::get<I>(converted)) {
          failure = CallError{CallError::Kind::type_error,
                              argument_error_text(label, names[I], std::get<I>(converted).error())};
        }
      }(),
      ...);
  if (failure) {
    return tl::unexpected(*failure);
  }
  return std::tuple<Args...>(std::move(*std::get<I>(converted))...);
}

template <class... Args>
std::vector<ArgSpec> arg_specs(const std::array<std::string, sizeof...(Args)>& names) {
  std::vector<ArgSpec> specs;
  std::size_t i = 0;
  ((specs.push_back(ArgSpec{names[i++], is_optional_arg<Args>, is_json_arg<Args>})), ...);
  return specs;
}

inline Value settle_sync(BodyResult result, Yields yields) {
  return yields == Yields::nothing ? Value() : std::move(*result);
}

}  // namespace internal

// A synchronous function: `body(CallHost&, Args...)` returns base::Result<Value>.
template <class... Args, class Body>
FunctionEntry sync_function(std::string class_name, std::string name,
                            std::array<std::string, sizeof...(Args)> arg_names, Body body,
                            Yields yields = Yields::value) {
  const std::string label = class_name + "." + name;
  auto shim = [label, arg_names, body, yields](CallHost& host) -> CallOutcome {
    auto args =
        internal::convert_all<Args...>(host, label, arg_names, std::index_sequence_for<Args...>{});
    if (!args) {
      return args.error();
    }
    BodyResult result = std::apply(
        [&](auto&&... a) { return body(host, std::forward<decltype(a)>(a)...); }, std::move(*args));
    if (!result) {
      return CallError{CallError::Kind::error, result.error().code};
    }
    return internal::settle_sync(std::move(result), yields);
  };
  return FunctionEntry{std::move(name), CallKind::sync, internal::arg_specs<Args...>(arg_names),
                       std::move(shim), yields,         {}};
}

// An asynchronous function: `body(SystemServices, Args...)` is a coroutine returning
// AsyncBody. The body must not capture anything: it is started after the shim returns, with
// its arguments moved into the coroutine frame.
template <class... Args, class Body>
FunctionEntry async_function(std::string class_name, std::string name,
                             std::array<std::string, sizeof...(Args)> arg_names, Body body,
                             Yields yields = Yields::value) {
  static_assert(std::is_empty_v<Body> || std::is_pointer_v<Body>,
                "asynchronous bodies must not capture state");
  const std::string label = class_name + "." + name;
  auto shim = [label, arg_names, body](CallHost& host) -> CallOutcome {
    auto args =
        internal::convert_all<Args...>(host, label, arg_names, std::index_sequence_for<Args...>{});
    if (!args) {
      return args.error();
    }
    auto packed = std::make_shared<std::tuple<Args...>>(std::move(*args));
    SystemServices services = host.services();
    return AsyncStart{[body, packed, services]() -> AsyncBody {
      return std::apply(
          [&](auto&&... a) { return body(services, std::forward<decltype(a)>(a)...); },
          std::move(*packed));
    }};
  };
  return FunctionEntry{std::move(name), CallKind::async, internal::arg_specs<Args...>(arg_names),
                       std::move(shim), yields,          {}};
}

}  // namespace framework

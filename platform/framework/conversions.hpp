#pragma once
// The argument kinds a native function can take, converted from JavaScript values. Each
// failure carries the detail text used in the argument error "{label}: `{arg}`: {detail}".

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "platform/base/json.hpp"
#include "platform/framework/value.hpp"

namespace framework {

template <class T>
using Converted = tl::expected<T, std::string>;

// Any value; undefined (or a missing argument) converts to JSON null.
Converted<base::Json> to_json_arg(const Value& v);
Converted<std::string> to_string_arg(const Value& v);
Converted<bool> to_bool_arg(const Value& v);
// Refuse negative, fractional and out-of-range numbers.
Converted<std::uint32_t> to_u32_arg(const Value& v);
Converted<std::uint64_t> to_u64_arg(const Value& v);
// Any number, NaN and the infinities included.
Converted<double> to_f64_arg(const Value& v);
// A JavaScript function; the detail says it expected "a function".
Converted<FunctionRef> to_function_arg(const Value& v);

// Maps a body's parameter type to its conversion; std::optional<T> marks an optional argument.
template <class T>
struct ArgKind;

template <>
struct ArgKind<base::Json> {
  static Converted<base::Json> convert(const Value& v) { return to_json_arg(v); }
};
template <>
struct ArgKind<std::string> {
  static Converted<std::string> convert(const Value& v) { return to_string_arg(v); }
};
template <>
struct ArgKind<bool> {
  static Converted<bool> convert(const Value& v) { return to_bool_arg(v); }
};
template <>
struct ArgKind<std::uint32_t> {
  static Converted<std::uint32_t> convert(const Value& v) { return to_u32_arg(v); }
};
template <>
struct ArgKind<std::uint64_t> {
  static Converted<std::uint64_t> convert(const Value& v) { return to_u64_arg(v); }
};
template <>
struct ArgKind<double> {
  static Converted<double> convert(const Value& v) { return to_f64_arg(v); }
};
template <>
struct ArgKind<FunctionRef> {
  static Converted<FunctionRef> convert(const Value& v) { return to_function_arg(v); }
};

// An optional argument that is null or undefined reaches the body as absent, unconverted.
template <class T>
struct ArgKind<std::optional<T>> {
  static constexpr bool optional = true;
  static Converted<std::optional<T>> convert(const Value& v) {
    if (v.is_nullish()) {
      return std::optional<T>();
    }
    auto inner = ArgKind<T>::convert(v);
    if (!inner) {
      return tl::unexpected(inner.error());
    }
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
constexpr bool is_optional_arg = false;
template <class T>
constexpr bool is_optional_arg<std::optional<T>> = true;

}  // namespace framework

#include "platform/framework/conversions.hpp"

#include <cmath>
#include <limits>

namespace framework {
namespace {

template <class T>
Converted<T> to_unsigned(const Value& v, const char* detail) {
  if (!v.is_number()) {
    return tl::unexpected(std::string(detail));
  }
  const double d = v.as_number();
  // 2^64 (or 2^32) itself is already out of range; every double below it is exact or truncates
  // only its fraction, which the integrality test refuses.
  const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
  if (!std::isfinite(d) || d < 0 || std::trunc(d) != d || d >= limit) {
    return tl::unexpected(std::string(detail));
  }
  return static_cast<T>(d);
}

}  // namespace

Converted<base::Json> to_json_arg(const Value& v) {
  return v.to_json();
}

Converted<std::string> to_string_arg(const Value& v) {
  if (!v.is_string()) {
    return tl::unexpected(std::string("expected a string"));
  }
  return v.as_string();
}

Converted<bool> to_bool_arg(const Value& v) {
  if (!v.is_bool()) {
    return tl::unexpected(std::string("expected a boolean"));
  }
  return v.as_bool();
}

Converted<std::uint32_t> to_u32_arg(const Value& v) {
  return to_unsigned<std::uint32_t>(v, "expected an unsigned 32-bit integer");
}

Converted<std::uint64_t> to_u64_arg(const Value& v) {
  return to_unsigned<std::uint64_t>(v, "expected an unsigned 64-bit integer");
}

Converted<double> to_f64_arg(const Value& v) {
  if (!v.is_number()) {
    return tl::unexpected(std::string("expected a number"));
  }
  return v.as_number();
}

Converted<FunctionRef> to_function_arg(const Value& v) {
  if (!v.is_function()) {
    return tl::unexpected(std::string("expected a function"));
  }
  return v.as_function();
}

}  // namespace framework

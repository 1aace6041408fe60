#pragma once
// Failures as values: a short snake_case code that callers branch on, plus a detail text that
// only people read (operation, errno text). No caller parses the detail.

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace base {

struct Error {
  std::string code;
  std::string detail;

  friend bool operator==(const Error& a, const Error& b) { return a.code == b.code; }
};

template <class T>
using Result = tl::expected<T, Error>;

// Status of an operation that yields nothing on success.
using Status = Result<void>;

// `return base::fail("invalid_request");` from any Result-returning function.
inline tl::unexpected<Error> fail(std::string code, std::string detail = {}) {
  return tl::unexpected<Error>(Error{std::move(code), std::move(detail)});
}

inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

}  // namespace base

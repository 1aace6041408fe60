#pragma once
// Failures as values: a short snake_case code that callers branch on, plus a detail text that
// only people read (operation, errno text). No caller parses the detail.

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace base {

// One error code, named in an errors.hpp: `inline constexpr base::ErrorCode kX{"x"};`. Only
// constants made at compile time reach `fail`, so a misspelt code does not compile.
class ErrorCode {
 public:
  consteval explicit ErrorCode(const char* text) : text_(text) {}

  constexpr std::string_view text() const { return text_; }
  constexpr operator std::string_view() const { return text_; }

  friend constexpr bool operator==(ErrorCode a, ErrorCode b) { return a.text_ == b.text_; }
  friend constexpr bool operator==(ErrorCode a, std::string_view b) { return a.text_ == b; }

 private:
  std::string_view text_;
};

struct Error {
  Error() = default;
  // A code received from elsewhere (a peer, a child, a test's expectation); explicit, so a
  // string never turns into an error unseen.
  explicit Error(std::string code, std::string detail = {})
      : code(std::move(code)), detail(std::move(detail)) {}
  Error(ErrorCode code, std::string detail = {}) : code(code.text()), detail(std::move(detail)) {}

  std::string code;
  std::string detail;

  friend bool operator==(const Error& a, const Error& b) { return a.code == b.code; }
};

template <class T>
using Result = tl::expected<T, Error>;

// Status of an operation that yields nothing on success.
using Status = Result<void>;

// `return base::fail(errors::kInvalidRequest);` from any Result-returning function.
inline tl::unexpected<Error> fail(ErrorCode code, std::string detail = {}) {
  return tl::unexpected<Error>(Error{code, std::move(detail)});
}

inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

}  // namespace base

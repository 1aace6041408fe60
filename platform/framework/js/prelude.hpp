#pragma once
// The part of the host globals that is easiest to write in JavaScript: `console` and the
// formatting of values for console output and error reports.

#include <string_view>

namespace framework::js {

// A function expression taking the native `write(fd, text)` and returning `format(values)`
// (the console's formatting of an argument list, joined by spaces). It installs `console`.
std::string_view prelude_source();

}  // namespace framework::js

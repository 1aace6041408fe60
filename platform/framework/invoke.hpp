#pragma once
// Runs one native call through its function table entry, as every host (JavaScript or the
// test harness) does. Engine thread only.

#include <functional>
#include <tl/expected.hpp>

#include "platform/framework/function_table.hpp"

namespace framework {

using Settled = tl::expected<Value, CallError>;

// Converts the arguments and runs the body. A synchronous entry calls `done` before returning;
// an asynchronous one starts its coroutine on the engine thread and calls `done` there when it
// completes (an argument error still settles at once, as a rejected promise would).
void invoke(const FunctionEntry& entry, CallHost& host, std::function<void(Settled)> done);

}  // namespace framework

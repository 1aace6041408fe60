#pragma once
// The `onEvent(listener)` function every event-emitting class has: it registers the listener
// with the class's fan-out in either mode and returns the stop handle.

#include <string>

#include "platform/framework/function_table.hpp"
#include "src/events.hpp"

namespace quillmere {

framework::FunctionEntry on_event_function(const std::string& class_name, Events& events);

}  // namespace quillmere

#pragma once
// Function tables for classes whose bodies are not built yet. Arguments are converted as the
// frame does (listeners as functions, everything else as JSON values) and each body then fails
// with "not_implemented", except `onEvent`, which registers its listener with the class's
// event fan-out as every class does.

#include <string>
#include <vector>

#include "platform/framework/function_table.hpp"
#include "src/events.hpp"
#include "src/on_event.hpp"

namespace quillmere {

struct UnbuiltFunction {
  std::string name;
  framework::CallKind kind;
  std::vector<framework::ArgSpec> args;  // an argument named "listener" takes a function
  framework::Yields yields = framework::Yields::value;
};

// `events` is the class's fan-out for its `onEvent`, or null when the class has none.
framework::ClassEntry unbuilt_class(const std::string& name, Events* events,
                                    const std::vector<UnbuiltFunction>& functions);

// A partly built class: `built` takes the place of the unbuilt function of the same name.
framework::ClassEntry with_built(framework::ClassEntry entry, framework::FunctionEntry built);

}  // namespace quillmere

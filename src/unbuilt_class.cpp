#include "src/unbuilt_class.hpp"

namespace quillmere {
namespace {

using framework::CallError;
using framework::CallHost;
using framework::CallOutcome;

std::optional<CallError> convert_arguments(const std::string& label,
                                           const std::vector<framework::ArgSpec>& args,
                                           CallHost& host) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const framework::Value& v = host.arg(i);
    if (args[i].optional && v.is_nullish()) {
      continue;
    }
    if (args[i].name == "listener") {
      if (auto f = framework::to_function_arg(v); !f) {
        return CallError{CallError::Kind::type_error,
                         framework::argument_error_text(label, args[i].name, f.error())};
      }
    }
  }
  return std::nullopt;
}

framework::FunctionEntry unbuilt_function(const std::string& class_name, UnbuiltFunction spec) {
  const std::string label = class_name + "." + spec.name;
  const bool is_async = spec.kind == framework::CallKind::async;
  auto args = spec.args;
  auto shim = [label, args, is_async](CallHost& host) -> CallOutcome {
    if (auto error = convert_arguments(label, args, host)) {
      return *error;
    }
    if (!is_async) {
      return CallError{CallError::Kind::error, "not_implemented"};
    }
    return framework::AsyncStart{
        []() -> framework::AsyncBody { co_return base::fail("not_implemented"); }};
  };
  return framework::FunctionEntry{std::move(spec.name), spec.kind,   std::move(spec.args),
                                  std::move(shim),      spec.yields, {}};
}

}  // namespace

framework::ClassEntry unbuilt_class(const std::string& name, Events* events,
                                    const std::vector<UnbuiltFunction>& functions) {
  framework::ClassEntry entry{name, {}};
  for (const auto& f : functions) {
    if (f.name == "onEvent" && events != nullptr) {
      entry.functions.push_back(on_event_function(name, *events));
    } else {
      entry.functions.push_back(unbuilt_function(name, f));
    }
  }
  return entry;
}

framework::ClassEntry with_built(framework::ClassEntry entry, framework::FunctionEntry built) {
  for (auto& f : entry.functions) {
    if (f.name == built.name) {
      f = std::move(built);
      break;
    }
  }
  return entry;
}

}  // namespace quillmere

#include "src/on_event.hpp"

namespace quillmere {

framework::FunctionEntry on_event_function(const std::string& class_name, Events& events) {
  Events* target = &events;
  return framework::sync_function<framework::FunctionRef>(
      class_name, "onEvent", {"listener"},
      [target](framework::CallHost& host,
               framework::FunctionRef listener) -> framework::BodyResult {
        return framework::Value(Events::listen(*target, std::move(listener), host));
      });
}

}  // namespace quillmere

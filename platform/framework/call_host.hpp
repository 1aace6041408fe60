#pragma once
// The framework's host for one native call: the call's arguments, its JavaScript context's
// cleanup hook, engine-thread task start and the system services. Engine thread only.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "platform/framework/context.hpp"
#include "platform/framework/services.hpp"
#include "platform/framework/value.hpp"

namespace framework {

class CallHost {
 public:
  // `json_args[i]`, where set, is argument i given as JSON (see take_json_arg); args[i] is then
  // a placeholder.
  CallHost(std::shared_ptr<Context> context, std::vector<Value> args,
           std::vector<std::optional<base::Json>> json_args = {})
      : context_(std::move(context)), args_(std::move(args)), json_args_(std::move(json_args)) {}

  // Argument i; undefined past the last one given.
  const Value& arg(std::size_t i) const;
  std::size_t arg_count() const { return args_.size(); }

  // Argument i as JSON, when the host has converted it so already (a JSON-kind argument whose
  // whole value crossed in one piece); the call frame takes it once instead of converting
  // arg(i). Until then arg(i) shows the same value.
  std::optional<base::Json> take_json_arg(std::size_t i);

  // Registers an action with the teardown of this call's JavaScript context.
  CleanupRegistration add_cleanup(std::function<void()> action) {
    return context_->add_cleanup(std::move(action));
  }

  // Starts a detached task on the engine thread.
  void spawn_engine_task(asio::awaitable<void> task);

  SystemServices services() const { return system_services(); }

  const std::shared_ptr<Context>& context() const { return context_; }

 private:
  std::shared_ptr<Context> context_;
  // An argument given as JSON is made a Value only when asked for.
  mutable std::vector<Value> args_;
  mutable std::vector<std::optional<base::Json>> json_args_;
};

}  // namespace framework

#include "platform/framework/call_host.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "platform/framework/engine.hpp"

namespace framework {

const Value& CallHost::arg(std::size_t i) const {
  static const Value kUndefined;
  if (i < json_args_.size() && json_args_[i]) {
    args_[i] = Value::from_json(*json_args_[i]);
    json_args_[i].reset();
  }
  return i < args_.size() ? args_[i] : kUndefined;
}

std::optional<base::Json> CallHost::take_json_arg(std::size_t i) {
  if (i >= json_args_.size() || !json_args_[i]) {
    return std::nullopt;
  }
  std::optional<base::Json> out = std::move(json_args_[i]);
  json_args_[i].reset();
  return out;
}

void CallHost::spawn_engine_task(asio::awaitable<void> task) {
  asio::co_spawn(engine_executor(), std::move(task), asio::detached);
}

}  // namespace framework

#include "platform/framework/call_host.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "platform/framework/engine.hpp"

namespace framework {

const Value& CallHost::arg(std::size_t i) const {
  static const Value kUndefined;
  return i < args_.size() ? args_[i] : kUndefined;
}

void CallHost::spawn_engine_task(asio::awaitable<void> task) {
  asio::co_spawn(engine_executor(), std::move(task), asio::detached);
}

}  // namespace framework

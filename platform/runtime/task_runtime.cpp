#include "platform/runtime/task_runtime.hpp"

#include <algorithm>
#include <thread>

namespace runtime {

asio::thread_pool& shared_pool() {
  static auto* pool =
      new asio::thread_pool(std::max<std::size_t>(2, std::thread::hardware_concurrency()));
  return *pool;
}

namespace internal {
asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(8);
  return *pool;
}
}  // namespace internal

void spawn(asio::awaitable<void> task) {
  asio::co_spawn(executor(), std::move(task), asio::detached);
}

}  // namespace runtime

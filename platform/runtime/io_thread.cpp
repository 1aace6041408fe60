#include "platform/runtime/io_thread.hpp"

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <mutex>
#include <thread>

namespace runtime {
namespace {

struct IoThread {
  // One thread runs it: the hint lets asio skip the locking a multi-threaded run needs.
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::once_flag started;
};

IoThread& io_thread(unsigned index) {
  static auto* threads = new std::array<IoThread, kIoThreads>();
  IoThread& chosen = (*threads)[index];
  std::call_once(chosen.started,
                 [&chosen] { std::thread([&chosen] { chosen.context.run(); }).detach(); });
  return chosen;
}

}  // namespace

asio::any_io_executor io_thread_executor() {
  static std::atomic<unsigned> next{0};
  const unsigned index = next.fetch_add(1, std::memory_order_relaxed) % kIoThreads;
  return io_thread(index).context.get_executor();
}

}  // namespace runtime

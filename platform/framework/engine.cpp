#include "platform/framework/engine.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <mutex>
#include <thread>

namespace framework {
namespace {

struct Engine {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{context.get_executor()};
  std::once_flag started;
  std::thread::id thread_id;  // written once before any engine work runs
};

Engine& engine() {
  static auto* e = new Engine();
  return *e;
}

}  // namespace

void start_engine() {
  Engine& e = engine();
  std::call_once(e.started, [&e] {
    std::thread thread([&e] { e.context.run(); });
    e.thread_id = thread.get_id();
    thread.detach();
  });
}

asio::any_io_executor engine_executor() {
  start_engine();
  return engine().context.get_executor();
}

bool is_engine_thread() {
  return std::this_thread::get_id() == engine().thread_id;
}

void post_to_engine(std::function<void()> work) {
  asio::post(engine_executor(), std::move(work));
}

}  // namespace framework

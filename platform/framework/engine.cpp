#include "platform/framework/engine.hpp"

#include <sched.h>

#include <asio/execution.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace framework {
namespace {

using Clock = std::chrono::steady_clock;

// How long the engine thread keeps looking for work after its last task before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(50);
// Spin rounds between two polls of the I/O context (each poll is a system call).
constexpr int kRoundsPerPoll = 64;

// Lets another runnable thread have the processor while the engine looks for work: the
// threads it waits for are often woken onto its own processor (beside the thread that woke
// them), and a plain spin would hold them off until it ends.
inline void yield_processor() {
  ::sched_yield();
}

struct Engine {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  std::once_flag started;
  std::atomic<std::thread::id> thread_id{};

  std::mutex mutex;
  std::vector<Task> queue;  // guarded by mutex
  // Queued and not yet taken; read without the lock to decide whether to sleep or wake.
  std::atomic<std::size_t> queued{0};
  // The thread sleeps (or is about to) in the I/O context; a producer that clears it wakes it.
  std::atomic<bool> parked{false};

  void push(Task task) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(task));
    }
    queued.fetch_add(1, std::memory_order_seq_cst);
    if (parked.load(std::memory_order_seq_cst) && parked.exchange(false)) {
      asio::post(io, [] {});  // ends the sleep; the batch runs in the next turn
    }
  }

  // Runs what is queued now; false when nothing was.
  bool run_batch(std::vector<Task>& batch) {
    if (queued.load(std::memory_order_acquire) == 0) {
      return false;
    }
    {
      std::lock_guard lock(mutex);
      batch.swap(queue);
    }
    queued.fetch_sub(batch.size(), std::memory_order_relaxed);
    for (Task& task : batch) {
      task();
    }
    batch.clear();
    return true;
  }

  // Sleeps in the I/O context until a timer, a socket or a producer wakes it.
  void sleep() {
    parked.store(true, std::memory_order_seq_cst);
    if (queued.load(std::memory_order_seq_cst) == 0) {
      io.run_one();
    }
    parked.store(false, std::memory_order_seq_cst);
  }

  void run() {
    std::vector<Task> batch;
    auto last_work = Clock::now();
    int rounds = 0;
    while (true) {
      bool worked = run_batch(batch);
      if (worked || ++rounds >= kRoundsPerPoll) {
        rounds = 0;
        worked = io.poll() > 0 || worked;
      }
      if (worked) {
        last_work = Clock::now();
        continue;
      }
      if (Clock::now() - last_work < kSpin) {
        yield_processor();
        continue;
      }
      sleep();
      last_work = Clock::now();
    }
  }
};

Engine& engine() {
  static auto* e = new Engine();
  return *e;
}

// The executor of the engine thread. Posting (blocking.never) always queues; dispatching
// (blocking.possibly, the default) on the engine thread itself runs the handler at once, as
// an I/O context's own executor does.
class EngineExecutor {
 public:
  explicit EngineExecutor(Engine* e, bool never = false) noexcept : engine_(e), never_(never) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return engine_->io; }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  EngineExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    return EngineExecutor(engine_, true);
  }
  EngineExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return EngineExecutor(engine_, false);
  }

  template <class F>
  void execute(F&& f) const {
    if (!never_ && is_engine_thread()) {
      std::decay_t<F> local(std::forward<F>(f));
      local();
      return;
    }
    engine_->push(Task(std::forward<F>(f)));
  }

  friend bool operator==(const EngineExecutor& a, const EngineExecutor& b) noexcept {
    return a.engine_ == b.engine_ && a.never_ == b.never_;
  }

 private:
  Engine* engine_;
  bool never_;
};

}  // namespace

void start_engine() {
  Engine& e = engine();
  std::call_once(e.started, [&e] {
    std::thread thread([&e] { e.run(); });
    e.thread_id.store(thread.get_id(), std::memory_order_release);
    thread.detach();
  });
}

asio::any_io_executor engine_executor() {
  start_engine();
  return EngineExecutor(&engine());
}

bool is_engine_thread() {
  return std::this_thread::get_id() == engine().thread_id.load(std::memory_order_acquire);
}

void post_to_engine(Task work) {
  start_engine();
  engine().push(std::move(work));
}

}  // namespace framework

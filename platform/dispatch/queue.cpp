#include "platform/dispatch/queue.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace dispatch {
namespace {

using Clock = std::chrono::steady_clock;

// A FIFO of immediate jobs plus a time-ordered list of delayed ones.
class JobList {
 public:
  // Both pushes notify under the lock: once it is released, the job may already have run and
  // dropped the last reference to the queue, destroying this list with it.
  void push(Work work) {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(work));
    changed_.notify_all();
  }

  void push_at(Clock::time_point when, Work work) {
    std::lock_guard lock(mutex_);
    delayed_.emplace(std::make_pair(when, sequence_++), std::move(work));
    changed_.notify_all();
  }

  // Next job; waits while `wait` is set, otherwise returns an empty Work when none is due.
  Work pop(bool wait, const bool* stop) {
    std::unique_lock lock(mutex_);
    while (true) {
      promote_due_locked();
      if (!ready_.empty()) {
        Work w = std::move(ready_.front());
        ready_.pop_front();
        return w;
      }
      if (!wait || (stop != nullptr && *stop)) {
        return {};
      }
      if (delayed_.empty()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, delayed_.begin()->first.first);
      }
    }
  }

  void wake_all() { changed_.notify_all(); }

  template <class F>
  void with_lock(F f) {
    std::lock_guard lock(mutex_);
    f();
  }

  void clear() {
    std::deque<Work> ready;
    std::map<std::pair<Clock::time_point, std::uint64_t>, Work> delayed;
    {
      std::lock_guard lock(mutex_);
      ready.swap(ready_);
      delayed.swap(delayed_);
    }
    // Destroyed outside the lock: a job's captures may submit more work as they die.
  }

 private:
  void promote_due_locked() {
    const auto now = Clock::now();
    while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
      ready_.push_back(std::move(delayed_.begin()->second));
      delayed_.erase(delayed_.begin());
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Work> ready_;                                               // guarded by mutex_
  std::map<std::pair<Clock::time_point, std::uint64_t>, Work> delayed_;  // guarded by mutex_
  std::uint64_t sequence_ = 0;                                           // guarded by mutex_
};

class MainQueue final : public Queue {
 public:
  void async(Work work) override { jobs.push(std::move(work)); }
  void after(std::chrono::milliseconds delay, Work work) override {
    jobs.push_at(Clock::now() + delay, std::move(work));
  }
  const std::string& label() const override { return label_; }

  JobList jobs;
  bool stop = false;                                         // guarded by the job list's mutex
  std::thread::id main_thread = std::this_thread::get_id();  // set before other threads exist

 private:
  std::string label_ = "main";
};

MainQueue& the_main_queue() {
  static auto* queue = new MainQueue();
  return *queue;
}

class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label)
      : label_(std::move(label)), state_(std::make_shared<State>()) {}

  ~SerialQueue() override {
    state_->jobs.with_lock([this] { state_->stop = true; });
    state_->jobs.wake_all();
    if (thread_.joinable()) {
      // A job may drop the last reference to its own queue; the thread then finishes on its
      // own, and the state it reads stays alive through its own reference.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  void async(Work work) override {
    start();
    state_->jobs.push(std::move(work));
  }

  void after(std::chrono::milliseconds delay, Work work) override {
    start();
    state_->jobs.push_at(Clock::now() + delay, std::move(work));
  }

  const std::string& label() const override { return label_; }

 private:
  struct State {
    JobList jobs;
    bool stop = false;  // guarded by the job list's mutex
  };

  void start() {
    std::call_once(started_, [this] {
      thread_ = std::thread([state = state_] {
        while (Work w = state->jobs.pop(true, &state->stop)) {
          w();
        }
      });
    });
  }

  std::string label_;
  std::shared_ptr<State> state_;
  std::once_flag started_;
  std::thread thread_;
};

class GlobalQueue final : public Queue {
 public:
  void async(Work work) override { asio::post(pool_, std::move(work)); }

  void after(std::chrono::milliseconds delay, Work work) override {
    auto timer = std::make_shared<asio::steady_timer>(pool_, delay);
    timer->async_wait([timer, work = std::move(work)](const std::error_code&) { work(); });
  }

  const std::string& label() const override { return label_; }

 private:
  asio::thread_pool pool_{4};
  std::string label_ = "global";
};

}  // namespace

Queue& main_queue() {
  return the_main_queue();
}

bool is_main_thread() {
  return std::this_thread::get_id() == the_main_queue().main_thread;
}

void bind_main_thread() {
  the_main_queue().main_thread = std::this_thread::get_id();
}

void run_main_queue() {
  MainQueue& q = the_main_queue();
  while (Work w = q.jobs.pop(true, &q.stop)) {
    w();
  }
  // A stop ends one run; a stop asked for before the run began ends that run at once.
  q.jobs.with_lock([&] { q.stop = false; });
}

void stop_main_queue() {
  MainQueue& q = the_main_queue();
  q.jobs.with_lock([&] { q.stop = true; });
  q.jobs.wake_all();
}

std::size_t drain_main_queue() {
  std::size_t ran = 0;
  while (Work w = the_main_queue().jobs.pop(false, nullptr)) {
    w();
    ++ran;
  }
  return ran;
}

void discard_main_queue() {
  the_main_queue().jobs.clear();
}

std::shared_ptr<Queue> make_serial_queue(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label));
}

Queue& global_queue() {
  static auto* queue = new GlobalQueue();
  return *queue;
}

}  // namespace dispatch

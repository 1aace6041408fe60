#include "platform/framework/testing/harness.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "platform/dispatch/queue.hpp"
#include "platform/framework/engine.hpp"
#include "platform/framework/services.hpp"
#include "platform/framework/testing/errors.hpp"

namespace framework::testing {

void RecordingFunction::call(std::vector<Value> args) {
  {
    std::lock_guard lock(mutex_);
    values_.push_back(args.empty() ? Value() : std::move(args.front()));
    off_engine_ = off_engine_ || !is_engine_thread();
  }
  changed_.notify_all();
}

std::vector<Value> RecordingFunction::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

std::vector<base::Json> RecordingFunction::json_values() const {
  std::vector<base::Json> out;
  for (const auto& v : values()) {
    out.push_back(v.to_json());
  }
  return out;
}

bool RecordingFunction::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return values_.size() >= count; });
}

bool RecordingFunction::called_off_engine() const {
  std::lock_guard lock(mutex_);
  return off_engine_;
}

class Harness::Pending {
 public:
  void settle(Settled result) {
    {
      std::lock_guard lock(mutex);
      value = std::move(result);
      ready.store(true, std::memory_order_release);
    }
    changed.notify_all();
  }

  // Looks for the result for a short while before the caller sleeps: a quick engine round
  // trip then costs no wake-up.
  void spin_briefly() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (!ready.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
    }
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Settled> value;    // written once under mutex, before `ready`
  std::atomic<bool> ready{false};  // set once `value` is; read without the lock
};

Harness::Harness(std::vector<UiSet> sets) : context_(Context::create()) {
  dispatch::bind_main_thread();
  auto merged = ClassRegistry::merge(std::move(sets));
  if (!merged) {
    std::fprintf(stderr, "harness: %s %s\n", merged.error().code.c_str(),
                 merged.error().detail.c_str());
    std::abort();
  }
  registry_ = std::make_unique<ClassRegistry>(std::move(*merged));
  start_engine();
}

Harness::~Harness() {
  end_context();
  // Let listener tasks that the teardown ended finish before the next test starts.
  run_on_engine([] {});
}

std::optional<std::vector<std::string>> Harness::import(const std::string& set,
                                                        const std::string& cls) const {
  const ClassEntry* entry = registry_->find_class(set, cls);
  if (entry == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& f : entry->functions) {
    names.push_back(f.name);
  }
  return names;
}

const FunctionEntry* Harness::find(const std::string& cls, const std::string& fn) const {
  for (const auto& set : registry_->sets()) {
    if (const ClassEntry* entry = registry_->find_class(set.name(), cls)) {
      for (const auto& f : entry->functions) {
        if (f.name == fn) {
          return &f;
        }
      }
    }
  }
  return nullptr;
}

std::shared_ptr<Harness::Pending> Harness::start(const std::string& cls, const std::string& fn,
                                                 std::vector<Value> args) {
  auto pending = std::make_shared<Pending>();
  const FunctionEntry* entry = find(cls, fn);
  if (entry == nullptr) {
    pending->settle(tl::unexpected(CallError{CallError::Kind::type_error, "no such function"}));
    return pending;
  }
  post_to_engine([entry, pending, context = context_, args = std::move(args)]() mutable {
    CallHost host(std::move(context), std::move(args));
    invoke(*entry, host, [pending](Settled result) { pending->settle(std::move(result)); });
  });
  return pending;
}

Settled Harness::await(const std::shared_ptr<Pending>& pending, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pending->spin_briefly();
  if (pending->ready.load(std::memory_order_acquire)) {
    // Set once, before `ready`: no lock needed, so a settle still inside its critical section
    // cannot put this thread to sleep on the mutex.
    return *pending->value;
  }
  std::unique_lock lock(pending->mutex);
  while (!pending->value) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return tl::unexpected(CallError{CallError::Kind::error, "timeout"});
    }
    lock.unlock();
    dispatch::drain_main_queue();
    lock.lock();
    pending->changed.wait_for(lock, 2ms, [&] { return pending->value.has_value(); });
  }
  return *pending->value;
}

Settled Harness::call(const std::string& cls, const std::string& fn, std::vector<Value> args,
                      std::chrono::milliseconds timeout) {
  return await(start(cls, fn, std::move(args)), timeout);
}

std::shared_ptr<RecordingFunction> Harness::recording_function() const {
  return std::make_shared<RecordingFunction>();
}

void Harness::run_on_engine(std::function<void()> work) {
  std::promise<void> done;
  post_to_engine([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void Harness::end_context() {
  auto context = context_;
  run_on_engine([context] { context->end(); });
  context_ = Context::create();
}

base::Status Harness::install(const std::string& fake_name) {
  FakeBackend* fake = registry_->find_fake(fake_name);
  if (fake == nullptr) {
    return base::fail(errors::kFakeNotFound, fake_name);
  }
  fake->install();
  return {};
}

base::Result<base::Json> Harness::call_fake(const std::string& fake_name, const std::string& method,
                                            std::vector<base::Json> args) {
  FakeBackend* fake = registry_->find_fake(fake_name);
  if (fake == nullptr) {
    return base::fail(errors::kFakeNotFound, fake_name);
  }
  return fake->call(method, args);
}

void Harness::set_data_dir(std::optional<std::filesystem::path> dir) {
  framework::set_data_dir(std::move(dir));
}

std::size_t Harness::pump_main_queue() {
  return dispatch::drain_main_queue();
}

}  // namespace framework::testing

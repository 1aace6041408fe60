#pragma once
// The framework's test harness for C++ tests: imports classes, makes calls on the engine
// thread as JavaScript would, awaits promises, records listener calls, tears down the
// JavaScript context and drives fakes by name. The calling thread acts as the main thread:
// while a call is awaited it runs the main queue.
//
//   Harness h({quillmere::native_module_entry()});
//   auto r = h.call("PrivAuthNative", "status", {});          // sync or async alike
//   auto listener = h.recording_function();
//   h.call("PushNative", "onEvent", {Value(listener)});

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/invoke.hpp"
#include "platform/framework/ui_set.hpp"

namespace framework::testing {

using namespace std::chrono_literals;

// A JavaScript function stand-in that records every call it receives, on the engine thread.
class RecordingFunction final : public Function {
 public:
  void call(std::vector<Value> args) override;

  // The first argument of every call so far, in order.
  std::vector<Value> values() const;
  std::vector<base::Json> json_values() const;

  // Waits until at least `count` calls were recorded; false on timeout.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 5s) const;

  // True when a call arrived from a thread other than the engine thread.
  bool called_off_engine() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Value> values_;  // guarded by mutex_
  bool off_engine_ = false;    // guarded by mutex_
};

class Harness {
 public:
  explicit Harness(std::vector<UiSet> sets);
  ~Harness();

  // The function names of a class, in table order, as an import of it from `set` shows them.
  std::optional<std::vector<std::string>> import(const std::string& set,
                                                 const std::string& cls) const;

  // Calls a function and waits for its result (a promise is awaited up to `timeout`; a
  // timeout yields the CallError "timeout"). The class is looked up in every set.
  Settled call(const std::string& cls, const std::string& fn, std::vector<Value> args,
               std::chrono::milliseconds timeout = 10s);

  // Starts an asynchronous call and returns at once; `await` waits for it.
  class Pending;
  std::shared_ptr<Pending> start(const std::string& cls, const std::string& fn,
                                 std::vector<Value> args);
  Settled await(const std::shared_ptr<Pending>& pending, std::chrono::milliseconds timeout = 10s);

  std::shared_ptr<RecordingFunction> recording_function() const;

  // Tears down the current JavaScript context (its cleanup hooks run on the engine thread)
  // and opens a new one for later calls.
  void end_context();

  // The framework's headless switch-on of one fake, and a harness action on it.
  base::Status install(const std::string& fake_name);
  base::Result<base::Json> call_fake(const std::string& fake_name, const std::string& method,
                                     std::vector<base::Json> args);

  void set_data_dir(std::optional<std::filesystem::path> dir);

  // Runs due main-queue jobs on this thread.
  std::size_t pump_main_queue();

  // Runs `work` on the engine thread and waits for it.
  void run_on_engine(std::function<void()> work);

  const ClassRegistry& registry() const { return *registry_; }

 private:
  const FunctionEntry* find(const std::string& cls, const std::string& fn) const;

  std::unique_ptr<ClassRegistry> registry_;
  std::shared_ptr<Context> context_;
};

}  // namespace framework::testing

#pragma once
// A JavaScript context and its cleanup hooks. When the context is torn down the framework runs
// every registered cleanup action once, on the engine thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace framework {

class Context;

// Keeps a cleanup action registered; `end` unregisters it without running it. Dropping the
// registration leaves the action registered.
class CleanupRegistration {
 public:
  CleanupRegistration() = default;
  void end();

 private:
  friend class Context;
  CleanupRegistration(std::weak_ptr<Context> context, std::uint64_t id)
      : context_(std::move(context)), id_(id) {}
  std::weak_ptr<Context> context_;
  std::uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  static std::shared_ptr<Context> create() { return std::shared_ptr<Context>(new Context()); }

  // Registers an action to run at teardown. On an ended context the action runs at once.
  CleanupRegistration add_cleanup(std::function<void()> action);

  // Runs the remaining cleanup actions in registration order; later calls do nothing.
  void end();

  bool ended() const;

 private:
  friend class CleanupRegistration;
  Context() = default;
  void remove(std::uint64_t id);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::function<void()>> actions_;  // guarded by mutex_
  std::uint64_t next_id_ = 1;                               // guarded by mutex_
  bool ended_ = false;                                      // guarded by mutex_
};

}  // namespace framework

#pragma once
// The install job record shared by the running install and every caller that joined it, the
// last published "componentProgress" value, and the activation lock.
//
// Event shapes on `local_privacy::EVENTS` (src/events.hpp), each an object with "kind":
//   "componentProgress": state, received, total|null, percent|null, version|null, error|null
//                        (built here, by `Job::progress`)
//   "stdout" / "stderr": runId, line;  "exit": runId, code (0..255, or -1 when killed)
//   "sseOpen": streamId;  "sseEvent": streamId, id, event, data;
//   "sseError": streamId, status, body;  "sseClosed": streamId, reason

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quillmere::local_privacy::runtime {

class Job {
 public:
  // Sets the cancel flag (release); the job's steps notice it at their next check.
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Builds the "componentProgress" event, stores a copy as the last progress value and sends
  // it on EVENTS (after releasing the progress lock). "percent" is received*100/total rounded
  // down when total is given. Never blocks for long, never fails; any thread.
  static void progress(const std::string& state, std::uint64_t received,
                       std::optional<std::uint64_t> total = std::nullopt,
                       std::optional<std::string> version = std::nullopt,
                       std::optional<std::string> error = std::nullopt);

  // Stores the outcome and wakes every waiter. Only the first call counts.
  void finish(base::Result<base::Json> outcome);
  // Blocks until `finish` and returns a copy of the outcome. Worker threads only.
  base::Result<base::Json> wait();
  // Callers blocked in `wait` now (diagnostics and tests).
  std::size_t waiters();

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<base::Result<base::Json>> outcome_;  // guarded by mutex_
  std::size_t waiters_ = 0;                          // guarded by mutex_
};

using JobRef = std::shared_ptr<Job>;

// A copy of the last "componentProgress" value of the process (null before the first job).
base::Json last_progress();

// The activation lock: held for the whole of an activation and of a helper start, so neither
// sees the other half-done. Lock order: this before the helper run table.
std::mutex& activation_mutex();

}  // namespace quillmere::local_privacy::runtime

#include "src/local_privacy/runtime/job.hpp"

#include "src/events.hpp"

namespace quillmere::local_privacy::runtime {
namespace {

struct Progress {
  std::mutex mutex;
  base::Json value;  // guarded by mutex; the last "componentProgress" event
};

Progress& progress_state() {
  static Progress* p = new Progress();
  return *p;
}

template <class T>
base::Json or_null(const std::optional<T>& v) {
  return v ? base::Json(*v) : base::Json(nullptr);
}

}  // namespace

void Job::progress(const std::string& state, std::uint64_t received,
                   std::optional<std::uint64_t> total, std::optional<std::string> version,
                   std::optional<std::string> error) {
  std::optional<std::uint64_t> percent;
  if (total && *total > 0) {
    // Exact for any 64-bit count: the product needs up to 71 bits.
    __extension__ using Wide = unsigned __int128;
    percent = static_cast<std::uint64_t>(static_cast<Wide>(received) * 100 / *total);
  }
  base::Json event = {{"kind", "componentProgress"}, {"state", state},
                      {"received", received},        {"total", or_null(total)},
                      {"percent", or_null(percent)}, {"version", or_null(version)},
                      {"error", or_null(error)}};
  {
    std::lock_guard lock(progress_state().mutex);
    progress_state().value = event;
  }
  Events::try_send(local_privacy::EVENTS, std::move(event));
}

base::Json last_progress() {
  std::lock_guard lock(progress_state().mutex);
  return progress_state().value;
}

void Job::finish(base::Result<base::Json> outcome) {
  {
    std::lock_guard lock(mutex_);
    if (outcome_) {
      return;
    }
    outcome_ = std::move(outcome);
  }
  done_.notify_all();
}

base::Result<base::Json> Job::wait() {
  std::unique_lock lock(mutex_);
  ++waiters_;
  done_.wait(lock, [this] { return outcome_.has_value(); });
  --waiters_;
  return *outcome_;
}

std::size_t Job::waiters() {
  std::lock_guard lock(mutex_);
  return waiters_;
}

std::mutex& activation_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

}  // namespace quillmere::local_privacy::runtime

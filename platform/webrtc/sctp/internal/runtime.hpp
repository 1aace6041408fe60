#pragma once
// The process-wide SCTP library runtime: initialised once without threads of its own, every
// call into the library made under one mutex, its timers advanced from our callers' clocks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace webrtc::sctp::internal {

// Receives the packets the library emits for one association. Called with the runtime mutex
// held, possibly from the thread of another association whose call ran a shared timer.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual void on_packet(const void* data, std::size_t size) = 0;
};

class Runtime {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Never destroyed: associations may outlive static destructors.
  static Runtime& instance();

  // Every library call is made while holding this.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

  // The caller holds lock(). The token is the opaque AF_CONN address the library hands back.
  void* add_sink(PacketSink* sink);
  void remove_sink(void* token);

  // The caller holds lock(). Runs the library timers due by `now`. A jump back of more than a
  // second means a new time base (a fresh fake clock in tests) and restarts the count; a
  // smaller one (two threads' readings crossing) is ignored.
  void advance(Instant now);

  // Called by the library's output hook, with lock() held.
  void deliver(void* token, const void* data, std::size_t size);

 private:
  Runtime();

  std::mutex mutex_;
  // Guarded by mutex_.
  std::unordered_map<std::uintptr_t, PacketSink*> sinks_;
  std::uintptr_t next_token_ = 1;
  std::optional<Instant> last_tick_;
};

}  // namespace webrtc::sctp::internal

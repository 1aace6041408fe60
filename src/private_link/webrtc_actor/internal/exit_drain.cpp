#include "src/private_link/webrtc_actor/internal/exit_drain.hpp"

#include <asio/error.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "src/private_link/webrtc/session_registry.hpp"

namespace quillmere::private_link::webrtc_actor::internal {
namespace {

struct Live {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t count = 0;  // guarded by mutex
};

// Never destroyed: actors end on their own threads, possibly during exit.
Live& live() {
  static auto* state = new Live();
  return *state;
}

void drain_at_exit() {
  close_sessions_and_drain(kExitDrainBudget);
}

void arm_exit_handler() {
  static std::once_flag armed;
  std::call_once(armed, [] {
    // Statics constructed before the handler is registered are destroyed after it runs, so
    // the error categories an ending actor reports through must exist by now.
    (void)std::system_category();
    (void)std::generic_category();
    (void)asio::error::get_system_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    (void)asio::error::get_misc_category();
    std::atexit(drain_at_exit);
  });
}

}  // namespace

LiveActor::LiveActor() {
  arm_exit_handler();
  std::lock_guard lock(live().mutex);
  ++live().count;
}

LiveActor::~LiveActor() {
  std::lock_guard lock(live().mutex);
  if (--live().count == 0) {
    live().ended.notify_all();
  }
}

bool close_sessions_and_drain(std::chrono::steady_clock::duration budget) {
  SESSIONS.close_all();
  std::unique_lock lock(live().mutex);
  return live().ended.wait_for(lock, budget, [] { return live().count == 0; });
}

}  // namespace quillmere::private_link::webrtc_actor::internal

#include "src/private_link/webrtc_actor/internal/exit_drain.hpp"

#include <asio/error.hpp>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "src/private_link/webrtc/session_registry.hpp"

namespace quillmere::private_link::webrtc_actor::internal {
namespace {

void drain_at_exit() {
  base::drain_before_exit(base::kExitDrainBudget);
}

void register_exit_action() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    base::add_exit_action([] { SESSIONS.close_all(); });
    // For a process that exits without draining first (a test's main): statics constructed
    // before the handler is registered are destroyed after it runs, so the error categories an
    // ending actor reports through must exist by now.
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
  register_exit_action();
}

}  // namespace quillmere::private_link::webrtc_actor::internal

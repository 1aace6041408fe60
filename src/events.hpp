#pragma once
// Fan-out of JSON events from native producers on any thread to the JavaScript listeners that
// registered through a class's `onEvent`. One process-wide `Events` value per module.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/framework/call_host.hpp"
#include "platform/framework/value.hpp"

namespace quillmere {

class Events {
 public:
  // Registers `listener`: every value sent later reaches it, in order, on the engine thread.
  // Returns the stop handle (a function; calling it again does nothing). The teardown of the
  // call's JavaScript context detaches the listener too. Engine thread; never fails.
  static framework::FunctionRef listen(Events& events, framework::FunctionRef listener,
                                       framework::CallHost& host);

  // Offers a copy of `value` to every registered listener; listeners whose task has ended are
  // dropped. True when at least one listener remains. Never blocks and never fails; any
  // thread, also while the caller holds locks of its own.
  static bool try_send(Events& events, base::Json value);

  // Detaches every listener: their channels close and their tasks end after what was queued
  // for them is dropped. Any thread.
  static void clear(Events& events);

  // Listeners currently registered (for tests and diagnostics).
  std::size_t listener_count();

 private:
  struct Listener;
  using ListenerRef = std::shared_ptr<Listener>;

  void detach(const std::weak_ptr<Listener>& weak);
  void count_text_listeners();  // mutex_ held

  // Innermost lock of the whole system: while it is held only the listeners' own queue locks
  // (which guard nothing else and take nothing further) are taken.
  std::mutex mutex_;
  std::vector<ListenerRef> listeners_;  // guarded by mutex_; registration order
  // Listeners that take JSON text; written under mutex_, read without it to skip writing the
  // text when none does (a stale read only costs or saves that work).
  std::atomic<std::size_t> text_listeners_{0};
};

// The process-wide values, one per module that emits events. Never destroyed: producers on
// detached threads may outlive static destructors.
namespace ssh_install {
inline Events& EVENTS = *new Events();
}
namespace local_privacy {
inline Events& EVENTS = *new Events();
}
namespace media {
inline Events& EVENTS = *new Events();
}
namespace remote_desktop::host {
inline Events& EVENTS = *new Events();
}
namespace push {
inline Events& EVENTS = *new Events();
}
namespace private_link {
inline Events& EVENTS = *new Events();
}
namespace remote_desktop::viewer {
inline Events& EVENTS = *new Events();
}
namespace offline {
inline Events& EVENTS = *new Events();
}
namespace control::policy {
inline Events& POLICY_EVENTS = *new Events();
}

}  // namespace quillmere

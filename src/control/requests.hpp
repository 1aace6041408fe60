#pragma once
// The one-way path from the control socket's connection threads (and the control fake) to the
// JavaScript request listener: at most one listener at a time, a queue of 8 requests, and a
// send that never blocks. A listener stays installed across server restarts.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/framework/call_host.hpp"
#include "platform/framework/value.hpp"
#include "platform/runtime/unbounded.hpp"

namespace quillmere::control {

// True while the request it travels with is still awaited by its socket client; a queued
// request whose flag turned false is never delivered.
using AliveFlag = std::shared_ptr<std::atomic<bool>>;

class Requests {
 public:
  static constexpr std::size_t kCapacity = 8;

  struct Item {
    base::Json request;
    AliveFlag alive;
  };

  // Queues `request` for the listener. "js_listener_unavailable" without a live listener,
  // "busy" when 8 requests are already waiting for it. Any thread; never blocks.
  [[nodiscard]] std::optional<base::ErrorCode> send(base::Json request, AliveFlag alive);

  // Whether a listener is installed and its delivery task still receives. Any thread.
  bool has_listener();

  // Drops the installed listener (its queued requests are never delivered). Any thread.
  void reset();

  // Installs `listener` in place of any earlier one and returns its stop handle; the stop
  // handle of an older listener never removes a newer one. The listener is called on the
  // engine thread with each request object, one at a time in arrival order. The teardown of the
  // call's JavaScript context stops it too. Engine thread.
  framework::FunctionRef on_request(framework::FunctionRef listener, framework::CallHost& host);

 private:
  struct Channel {
    runtime::Sender<Item> sender;
    std::shared_ptr<std::atomic<std::size_t>> depth;  // queued, not yet taken by the task
  };

  void stop(const runtime::WeakSender<Item>& weak);

  std::mutex mutex_;                  // nothing else is locked while it is held
  std::optional<Channel> installed_;  // guarded by mutex_
};

// The process-wide channel; never destroyed (connection threads may outlive static
// destructors).
Requests& requests();

}  // namespace quillmere::control

#pragma once
// The control server: at most one per process. Local tools of the same user connect to its
// Unix-domain socket, authenticate with the token of the instance file, get "__fast.ping"
// answered natively, and have every other method forwarded to the JavaScript request listener,
// whose answer comes back through `respond`.
//
// Threads: "ui-control" accepts; one "ui-client" per connection (at most 64). Locks: the
// server slot comes before the token, fast-status and pending locks; connection threads never
// take the slot and hold at most one of the others at a time.
//
//   auto instance = server::start({"com.example.app", "1.0", std::nullopt});
//   ... // a tool connects to instance->sock_path with instance->token
//   auto [given, ack] = server::respond(req_id, {{"ok", true}, {"data", 1}});
//   server::stop();

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "src/control/files.hpp"

namespace quillmere::control::server {

namespace internal {
struct AckState {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;              // guarded by mutex; signalled or dropped
  std::function<void()> on_done;  // guarded by mutex; wakes an asynchronous waiter
};
}  // namespace internal

// Signalled by the connection thread once a JavaScript reply's frame has been written; a
// sender dropped unsignalled (the write failed) ends the wait too.
class AckSender {
 public:
  explicit AckSender(std::shared_ptr<internal::AckState> state) : state_(std::move(state)) {}
  AckSender(AckSender&&) noexcept = default;
  AckSender& operator=(AckSender&&) noexcept = default;
  ~AckSender() { signal(); }
  void signal();

 private:
  std::shared_ptr<internal::AckState> state_;
};

class AckReceiver {
 public:
  explicit AckReceiver(std::shared_ptr<internal::AckState> state) : state_(std::move(state)) {}
  // Blocks until the acknowledgement (or its sender's drop) or until `limit`; true when it
  // came in time. Call off the engine thread.
  bool wait_for(std::chrono::milliseconds limit);
  // The same without blocking a thread: suspends the calling coroutine on its own executor.
  asio::awaitable<bool> wait_async(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<internal::AckState> state_;
};

// Starts the server, or answers the running one's instance (ignoring `options`). Fails with
// "internal_error" when the state directory, instance, socket or accept thread cannot be set
// up; nothing is left behind then. Engine thread (blocks briefly on file work).
[[nodiscard]] base::Result<ControlInstance> start(ControlOptions options);

// Stops the server: every connection ends, the accept thread is joined, and the socket,
// instance and lock files are removed. Success without a server; "internal_error" when a
// file could not be removed (the server is gone all the same). Blocks until the threads end.
[[nodiscard]] base::Status stop();

// A fresh token, published in the instance file before it takes effect. "control_disabled"
// without a server; "internal_error" when the instance file cannot be rewritten (the old
// token stays in force).
[[nodiscard]] base::Result<std::string> rotate();

// Replaces the fast status answered by "__fast.ping" and stamps lastHeartbeatAt.
// "control_disabled" without a server.
[[nodiscard]] base::Status update(base::Json status);

// Hands JavaScript's `payload` to the connection waiting for request `req_id`. True with the
// write acknowledgement when the request was pending and had no reply yet; false otherwise.
// The reply is framed and sent from the calling thread without waiting on the socket (what
// the socket cannot take at once the connection thread writes), so the acknowledgement is
// usually complete on return. Engine thread.
std::pair<bool, std::optional<AckReceiver>> respond(std::uint64_t req_id, base::Json payload);

// Forwarded requests still waiting for a reply (0 without a server); for tests and
// diagnostics.
std::size_t pending_requests();

// The id the next forwarded request gets; counts across restarts (first id 1).
std::atomic<std::uint64_t>& next_request_id();

}  // namespace quillmere::control::server

#pragma once
// The writing side of one control connection, and the replies of its forwarded requests.
//
// JavaScript's reply is framed and sent by the thread that gives it (the engine thread) with a
// send that does not wait, so a reply costs no hand-off to the connection thread: that thread
// goes on to its client's next line without being woken for the reply. Bytes the
// socket cannot take at once are queued for the connection thread, which writes them, before
// anything else, with its write timeout. Frames therefore leave whole and in the order given.
//
// Shared by the connection thread, the pending map and `server::respond`; the socket and the
// eventfd belong to the connection thread, which calls `finish` before it closes them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "src/control/requests.hpp"
#include "src/control/server.hpp"

namespace quillmere::control::server::internal {

class Outbox;

// One forwarded request. Its state is guarded by its outbox's mutex.
struct ReplySlot {
  enum class State {
    waiting,  // nobody has settled the request yet
    given,    // JavaScript's reply has been handed to the outbox
    closed,   // settled by the connection thread itself, or by the server's stop
  };

  ReplySlot(std::shared_ptr<Outbox> o, base::Json i, AliveFlag a)
      : outbox(std::move(o)), id(std::move(i)), alive(std::move(a)) {}

  const std::shared_ptr<Outbox> outbox;
  const base::Json id;  // echoed in the reply frame
  const AliveFlag alive;
  State state = State::waiting;
  // Set once the request is settled and a reply given for it has left the sender's hands;
  // read without the lock by `Outbox::look_for_reply`.
  std::atomic<bool> settled{false};
};

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  // `fd` is the connection's socket, `notify_fd` its eventfd, `wake_fd` the server's wake
  // reader (readable once the server stops).
  Outbox(int fd, int notify_fd, int wake_fd) : fd_(fd), notify_fd_(notify_fd), wake_fd_(wake_fd) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Settles `slot` with JavaScript's `payload`: normalised, framed and sent or queued, never
  // waiting for the socket. False when the request was already settled. On true, `ack` ends
  // its wait once the frame is out (at once when the socket took it whole) or lost with the
  // connection. Any thread.
  bool give(ReplySlot& slot, base::Json payload, std::optional<AckReceiver>& ack);

  // The server stops: a waiting request is settled as closed. Any thread.
  void close(ReplySlot& slot);

  // Connection thread. The slot's state; while it is waiting and `notify` is set, a change of
  // the slot or the outbox signals the eventfd.
  ReplySlot::State state(const ReplySlot& slot, bool notify);

  // Connection thread: returns once `slot` is no longer waiting, or after `limit`, giving the
  // processor to other threads meanwhile.
  void look_for_reply(const ReplySlot& slot, std::chrono::microseconds limit);

  // Connection thread: settles a waiting request as its own (timeout, peer gone, ...). False
  // when someone settled it first.
  bool settle(ReplySlot& slot);

  // Connection thread: writes what is queued, then `frame`, blocking within the write timeout
  // (shortened once the server stops). Waits first for a send under way on another thread.
  // False when the connection must end (a write failed now or earlier).
  [[nodiscard]] bool write(std::string frame);

  // Connection thread, before it blocks for input: writes what is queued. True when a reply is
  // still being sent by another thread, so that the wait for input must watch the eventfd too
  // (signalled when that send ends); nullopt when the connection must end.
  [[nodiscard]] std::optional<bool> before_read();

  // Connection thread, before it closes the socket and the eventfd: waits for a send under way
  // and makes later replies go nowhere.
  void finish();

 private:
  // With the mutex held: writes the queue and `frame` (unlocking meanwhile) until nothing
  // more is queued.
  bool flush_locked(std::unique_lock<std::mutex>& lock, std::string frame);
  void signal_locked() const;

  const int fd_;
  const int notify_fd_;
  const int wake_fd_;

  std::mutex mutex_;
  std::condition_variable send_ended_;
  bool sending_ = false;   // guarded by mutex_; a giver sends without the mutex
  bool writing_ = false;   // guarded by mutex_; the connection thread writes without it
  bool broken_ = false;    // guarded by mutex_; a write failed: the connection ends
  bool finished_ = false;  // guarded by mutex_; the connection is closing
  bool notify_ = false;    // guarded by mutex_; the connection thread sleeps on the eventfd
  std::string queued_;     // guarded by mutex_; goes out before any later frame
  std::vector<AckSender> queued_acks_;  // guarded by mutex_; signalled once queued_ is out
};

}  // namespace quillmere::control::server::internal

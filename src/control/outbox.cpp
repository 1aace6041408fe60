#include "src/control/internal/outbox.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "src/control/protocol.hpp"

namespace quillmere::control::server::internal {
namespace {

using Clock = std::chrono::steady_clock;

// A write that makes no progress for this long ends its connection.
constexpr int kWriteTimeoutMs = 2000;
// How much longer a write may wait for its peer once the server stops.
constexpr auto kStopGrace = std::chrono::milliseconds(100);

// Sends what the socket takes now. False on a failure other than a full socket.
bool send_now(int fd, const std::string& bytes, std::size_t& done) {
  while (done < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno != EINTR) {
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
  return true;
}

// Waits until the socket takes more bytes. False when it did not within the write timeout, or
// within the stop grace once the server stops: a peer that does not read never holds up a
// stop, while a reply that fits (a waiting client's "control_disabled") still goes out.
bool wait_writable(int fd, int wake_fd, std::optional<Clock::time_point>& stop_deadline) {
  while (true) {
    int timeout_ms = kWriteTimeoutMs;
    if (stop_deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*stop_deadline - Clock::now()).count();
      if (left <= 0) {
        return false;
      }
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left, timeout_ms));
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, stop_deadline ? 1 : 2, timeout_ms);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    if (!stop_deadline && fds[1].revents != 0) {
      stop_deadline = Clock::now() + kStopGrace;
    }
    if (fds[0].revents != 0) {
      return true;  // writable, or an error that the next send reports
    }
  }
}

// Sends without blocking and waits between sends, so that the wait can also watch for the
// server's stop.
bool write_all(int fd, int wake_fd, const std::string& bytes) {
  std::optional<Clock::time_point> stop_deadline;
  std::size_t done = 0;
  while (true) {
    if (!send_now(fd, bytes, done)) {
      return false;
    }
    if (done == bytes.size()) {
      return true;
    }
    if (!wait_writable(fd, wake_fd, stop_deadline)) {
      return false;
    }
  }
}

}  // namespace

bool Outbox::give(ReplySlot& slot, base::Json payload, std::optional<AckReceiver>& ack) {
  // Framed before the lock: the connection thread may be looking at the slot meanwhile.
  std::string frame = protocol::encode_frame(slot.id, protocol::normalize(std::move(payload)));
  auto ack_state = std::make_shared<AckState>();
  AckSender sender(ack_state);  // dropped on return once the frame is out or lost
  std::unique_lock lock(mutex_);
  if (slot.state != ReplySlot::State::waiting) {
    return false;
  }
  slot.state = ReplySlot::State::given;
  slot.alive->store(false);
  ack.emplace(ack_state);
  if (finished_ || broken_) {
    slot.settled.store(true, std::memory_order_release);
    return true;  // the connection is ending: the reply goes nowhere
  }
  if (sending_ || writing_ || !queued_.empty()) {
    queued_ += frame;
    queued_acks_.push_back(std::move(sender));
    slot.settled.store(true, std::memory_order_release);
    signal_locked();
    return true;
  }
  sending_ = true;
  if (notify_) {
    signal_locked();  // the connection thread waits for this slot on the eventfd
  }
  lock.unlock();
  std::size_t done = 0;
  const bool ok = send_now(fd_, frame, done);
  lock.lock();
  sending_ = false;
  slot.settled.store(true, std::memory_order_release);
  if (!ok) {
    broken_ = true;
  } else if (done < frame.size()) {
    // Before whatever was queued meanwhile: those frames came later.
    queued_.insert(0, frame, done);
    queued_acks_.insert(queued_acks_.begin(), std::move(sender));
  }
  if (!ok || done < frame.size() || notify_) {
    signal_locked();
  }
  send_ended_.notify_all();
  return true;
}

void Outbox::look_for_reply(const ReplySlot& slot, std::chrono::microseconds limit) {
  const auto until = Clock::now() + limit;
  while (!slot.settled.load(std::memory_order_acquire) && Clock::now() < until) {
    ::sched_yield();
  }
}

void Outbox::close(ReplySlot& slot) {
  std::lock_guard lock(mutex_);
  if (slot.state == ReplySlot::State::waiting) {
    slot.state = ReplySlot::State::closed;
    slot.settled.store(true, std::memory_order_release);
    slot.alive->store(false);
    if (notify_) {
      signal_locked();
    }
  }
}

ReplySlot::State Outbox::state(const ReplySlot& slot, bool notify) {
  std::lock_guard lock(mutex_);
  notify_ = notify;
  return slot.state;
}

bool Outbox::settle(ReplySlot& slot) {
  std::lock_guard lock(mutex_);
  if (slot.state != ReplySlot::State::waiting) {
    return false;
  }
  slot.state = ReplySlot::State::closed;
  slot.settled.store(true, std::memory_order_release);
  slot.alive->store(false);
  return true;
}

bool Outbox::write(std::string frame) {
  std::unique_lock lock(mutex_);
  return flush_locked(lock, std::move(frame));
}

std::optional<bool> Outbox::before_read() {
  std::unique_lock lock(mutex_);
  if (!queued_.empty() && !flush_locked(lock, {})) {
    return std::nullopt;
  }
  if (broken_) {
    return std::nullopt;
  }
  notify_ = sending_;
  return sending_;
}

void Outbox::finish() {
  std::unique_lock lock(mutex_);
  send_ended_.wait(lock, [this] { return !sending_; });
  finished_ = true;
}

bool Outbox::flush_locked(std::unique_lock<std::mutex>& lock, std::string frame) {
  send_ended_.wait(lock, [this] { return !sending_; });
  while (!broken_ && (!queued_.empty() || !frame.empty())) {
    std::string bytes = std::move(queued_);
    bytes += frame;
    frame.clear();
    queued_.clear();
    std::vector<AckSender> acks = std::move(queued_acks_);
    queued_acks_.clear();
    writing_ = true;
    lock.unlock();
    const bool ok = write_all(fd_, wake_fd_, bytes);
    acks.clear();  // out or lost: either ends their waits
    lock.lock();
    writing_ = false;
    broken_ = broken_ || !ok;
  }
  return !broken_;
}

void Outbox::signal_locked() const {
  // Under the mutex: once it is released the connection thread may finish and close the
  // eventfd. A counter already at its limit still wakes the reader, so the result is moot.
  (void)::eventfd_write(notify_fd_, 1);
}

}  // namespace quillmere::control::server::internal

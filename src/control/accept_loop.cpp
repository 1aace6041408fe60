#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/bytes.hpp"
#include "src/control/errors.hpp"
#include "src/control/internal/shared.hpp"
#include "src/control/protocol.hpp"

namespace quillmere::control::server::internal {
namespace {

using Clock = std::chrono::steady_clock;
namespace proto = protocol;

constexpr std::size_t kMaxConnections = 64;
constexpr std::size_t kMaxPending = 8;
constexpr std::size_t kReadBuffer = 8192;
constexpr auto kWaitSlice = std::chrono::milliseconds(20);
constexpr int kReadTimeoutMs = 10000;
// How long a connection thread looks for a reply, or for its client's next line, before it
// sleeps.
constexpr auto kLookBeforeSleeping = std::chrono::microseconds(50);

struct Connection {
  explicit Connection(Fd f) : fd(std::move(f)) {}
  Fd fd;
};

struct LiveEntry {
  std::weak_ptr<Connection> connection;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

// Buffered line reader over a blocking socket with a read timeout. Before it blocks it lets the
// outbox write what is queued; while a reply is being sent by another thread it waits on the
// eventfd as well, so that bytes that send leaves over get written without waiting for input.
class LineReader {
 public:
  enum class Outcome { line, end, unterminated, too_long, error };

  LineReader(int fd, int notify_fd, Outbox& outbox)
      : fd_(fd), notify_fd_(notify_fd), outbox_(outbox) {}

  // Whether bytes already read from the socket wait here for the next line.
  bool buffered() const { return start_ < end_; }

  // Reads through the next newline, at most kMaxLine + 1 bytes; `out` holds the line without
  // its newline.
  Outcome read_line(std::string& out) {
    out.clear();
    while (true) {
      if (start_ == end_ && !fill()) {
        if (failed_) {
          return Outcome::error;
        }
        return out.empty() ? Outcome::end : Outcome::unterminated;
      }
      const std::size_t room = proto::kMaxLine + 1 - out.size();
      const std::size_t avail = std::min(end_ - start_, room);
      const char* begin = buffer_ + start_;
      const void* nl = std::memchr(begin, '\n', avail);
      if (nl != nullptr) {
        const std::size_t n = static_cast<const char*>(nl) - begin;
        out.append(begin, n);
        start_ += n + 1;
        return Outcome::line;
      }
      out.append(begin, avail);
      start_ += avail;
      if (out.size() > proto::kMaxLine) {
        return Outcome::too_long;
      }
    }
  }

 private:
  bool fill() {
    while (true) {
      const std::optional<bool> sending = outbox_.before_read();
      if (!sending) {
        failed_ = true;
        return false;
      }
      if (!*sending && look_for_input()) {
        return true;
      }
      if (*sending) {
        const Wait waited = wait_input();
        if (waited == Wait::failed) {
          failed_ = true;
          return false;
        }
        if (waited == Wait::outbox) {
          continue;  // the send ended (or failed): look at the outbox again
        }
      }
      const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      if (n > 0) {
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0) {
        return false;
      }
      if (errno != EINTR) {
        failed_ = true;
        return false;
      }
    }
  }

  // A client that sends its next request as soon as it has read a reply does so within
  // microseconds: looking for that line for a moment costs less than sleeping and being woken.
  bool look_for_input() {
    const auto until = Clock::now() + kLookBeforeSleeping;
    while (true) {
      const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
      if (n > 0) {
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
          Clock::now() >= until) {
        return false;  // the blocking receive reports the end or the error
      }
      ::sched_yield();
    }
  }

  enum class Wait { input, outbox, failed };

  // Until input (or an error or end of stream) waits, or the eventfd fires.
  Wait wait_input() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {notify_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, kReadTimeoutMs);
    if (n < 0) {
      return errno == EINTR ? Wait::outbox : Wait::failed;
    }
    if (n == 0) {
      return Wait::failed;  // the read timeout
    }
    if ((fds[1].revents & POLLIN) != 0) {
      eventfd_t ignored = 0;
      (void)::eventfd_read(notify_fd_, &ignored);
    }
    return fds[0].revents != 0 ? Wait::input : Wait::outbox;
  }

  int fd_;
  int notify_fd_;
  Outbox& outbox_;
  char buffer_[kReadBuffer];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool failed_ = false;
};

std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Settles the request (nothing is written for it after this), marks it dead and removes it
// from the pending map, on every way out of the wait.
class PendingGuard {
 public:
  PendingGuard(Shared& shared, std::uint64_t id, std::shared_ptr<ReplySlot> slot)
      : shared_(shared), id_(id), slot_(std::move(slot)) {}
  ~PendingGuard() {
    (void)slot_->outbox->settle(*slot_);
    std::lock_guard lock(shared_.pending_mutex);
    shared_.pending.erase(id_);
  }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  Shared& shared_;
  std::uint64_t id_;
  std::shared_ptr<ReplySlot> slot_;
};

// How a request ends for its connection.
struct Outcome {
  enum class Kind {
    reply,   // `reply` is still to be framed and written
    given,   // JavaScript's reply went to the outbox
    broken,  // the connection must end
  };
  Kind kind = Kind::reply;
  base::Json reply;
};

// A failure reply of the control protocol (its own codes, not an error of this process).
Outcome refuse(base::ErrorCode code) {
  return {Outcome::Kind::reply, proto::failure(code)};
}

// The connection as one request sees it.
struct Link {
  int fd;
  int notify_fd;  // the outbox signals it when asked to
  Outbox& outbox;
  bool buffered;  // the next line may already wait in the reader
};

bool token_matches(Shared& shared, const std::optional<std::string>& given) {
  std::lock_guard lock(shared.token_mutex);
  // RFC-style constant-time comparison over the whole length, so timing tells nothing.
  return given && given->size() == 64 && shared.token.size() == 64 &&
         base::constant_time_equal(base::as_bytes(*given), base::as_bytes(shared.token));
}

base::Json ping(Shared& shared) {
  std::shared_ptr<const base::Json> fast;
  {
    std::lock_guard lock(shared.fast_mutex);
    fast = shared.fast;
  }
  base::Json data = base::Json::object();
  data["pid"] = static_cast<std::uint32_t>(::getpid());
  data["engineAlive"] = shared.requests->has_listener();
  data["lastHeartbeatAt"] = fast->value("lastHeartbeatAt", base::Json(nullptr));
  data["status"] = fast->value("status", base::Json(nullptr));
  return {{"ok", true}, {"data", std::move(data)}};
}

// Settles the request with this thread's own failure unless it was settled first.
std::optional<Outcome> settle_with(ReplySlot& slot, base::ErrorCode code) {
  if (slot.outbox->settle(slot)) {
    return refuse(code);
  }
  return std::nullopt;  // the next look at the slot tells how it ended
}

// One wait of a request's connection thread for its client, its outbox or the server's stop.
std::optional<Outcome> wait_slice(Shared& shared, const Link& link, ReplySlot& slot,
                                  Clock::duration slice, bool& watch_input) {
  // A hang-up (POLLHUP) is reported even when no input is asked for.
  pollfd fds[3] = {{link.notify_fd, POLLIN, 0},
                   {shared.wake_fd, POLLIN, 0},
                   {link.fd, static_cast<short>(watch_input ? POLLIN : 0), 0}};
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
  if (::poll(fds, 3, static_cast<int>(ms)) < 0) {
    return errno == EINTR ? std::nullopt : settle_with(slot, errors::kInternalError);
  }
  if ((fds[0].revents & POLLIN) != 0) {
    eventfd_t ignored = 0;
    (void)::eventfd_read(link.notify_fd, &ignored);
    // Bytes that the sender of an earlier reply left over go out first.
    if (!link.outbox.before_read()) {
      (void)link.outbox.settle(slot);
      return Outcome{Outcome::Kind::broken, {}};
    }
  }
  const short peer = fds[2].revents;
  if ((peer & POLLNVAL) != 0) {
    return settle_with(slot, errors::kInternalError);
  }
  if ((peer & (POLLHUP | POLLERR)) != 0) {
    return settle_with(slot, errors::kControlDisabled);  // the client has gone
  }
  if ((peer & POLLIN) != 0) {
    watch_input = false;
  }
  return std::nullopt;
}

// Waits in slices of at most kWaitSlice. While the client sends nothing more, a reply costs
// this thread no wake-up: the thread that gives the reply sends it, and this thread learns of
// it when the client's next line arrives (or the slice ends). Once input waits already (a
// client that pipelines, or one that closed its sending side) the outbox signals the eventfd
// instead.
Outcome await_reply(Shared& shared, const Link& link, ReplySlot& slot, Clock::time_point deadline) {
  bool watch_input = !link.buffered;
  // An engine that answers at once does so within tens of microseconds: look for that first.
  link.outbox.look_for_reply(slot, kLookBeforeSleeping);
  while (true) {
    switch (link.outbox.state(slot, !watch_input)) {
      case ReplySlot::State::given:
        return {Outcome::Kind::given, {}};
      case ReplySlot::State::closed:
        return refuse(errors::kControlDisabled);  // the server stopped
      case ReplySlot::State::waiting:
        break;
    }
    std::optional<Outcome> settled;
    const auto now = Clock::now();
    if (shared.stop.load(std::memory_order_acquire)) {
      settled = settle_with(slot, errors::kControlDisabled);
    } else if (now >= deadline) {
      settled = settle_with(slot, errors::kTimeout);
    } else {
      settled = wait_slice(shared, link, slot,
                           std::min<Clock::duration>(deadline - now, kWaitSlice), watch_input);
    }
    if (settled) {
      return std::move(*settled);
    }
  }
}

Outcome forward(Shared& shared, const Link& link, std::uint32_t peer_pid, proto::Request& request,
                const std::string& method) {
  const std::optional<std::uint64_t> timeout = proto::timeout_of(request);
  if (!timeout) {
    return refuse(errors::kInvalidParams);
  }
  const std::uint64_t accepted_ms = wall_ms();
  const auto now = Clock::now();
  // Refuse a timeout the monotonic clock cannot represent instead of wrapping.
  const auto headroom =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (*timeout > static_cast<std::uint64_t>(headroom.count())) {
    return refuse(errors::kInvalidParams);
  }
  const auto deadline = now + std::chrono::milliseconds(*timeout);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto slot = std::make_shared<ReplySlot>(link.outbox.shared_from_this(), request.id, alive);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(shared.pending_mutex);
    if (shared.stop.load(std::memory_order_acquire)) {
      return refuse(errors::kControlDisabled);
    }
    if (shared.pending.size() >= kMaxPending) {
      return refuse(errors::kBusy);
    }
    id = next_request_id().fetch_add(1);
    shared.pending.emplace(id, slot);
  }
  PendingGuard guard(shared, id, slot);
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  base::Json object = base::Json::object();
  object["reqId"] = id;
  object["method"] = method;
  object["params"] = std::move(request.params);
  object["timeoutMs"] = *timeout;
  object["deadlineMs"] = accepted_ms > limit - *timeout ? limit : accepted_ms + *timeout;
  object["actor"] = std::move(request.actor);
  object["peerPid"] = peer_pid;
  if (auto code = shared.requests->send(std::move(object), alive)) {
    return refuse(*code);
  }
  return await_reply(shared, link, *slot, deadline);
}

Outcome handle(Shared& shared, const Link& link, std::uint32_t peer_pid, proto::Request& request) {
  if (!token_matches(shared, request.token)) {
    return refuse(errors::kUnauthorized);
  }
  const std::optional<std::string> method = proto::method_of(request);
  if (!method) {
    return refuse(errors::kInvalidParams);
  }
  if (*method == "__fast.ping") {
    return {Outcome::Kind::reply, ping(shared)};
  }
  return forward(shared, link, peer_pid, request, *method);
}

// Reads block with a timeout; writes keep their own (see Outbox::write).
bool set_timeouts(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return false;
  }
  const timeval read_limit{10, 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit) == 0;
}

void serve_lines(int fd, Shared& shared, std::uint32_t peer_pid, int notify_fd, Outbox& outbox) {
  LineReader reader(fd, notify_fd, outbox);
  std::string line;
  while (!shared.stop.load(std::memory_order_acquire)) {
    const LineReader::Outcome got = reader.read_line(line);
    if (got == LineReader::Outcome::end || got == LineReader::Outcome::error) {
      return;
    }
    if (got != LineReader::Outcome::line) {
      const bool too_long = got == LineReader::Outcome::too_long;
      (void)outbox.write(proto::encode_frame(
          nullptr, proto::failure(too_long ? errors::kFrameTooLarge : errors::kInvalidParams)));
      return;
    }
    auto parsed = proto::parse_line(line);
    if (auto* code = std::get_if<std::string>(&parsed)) {
      if (!outbox.write(proto::encode_frame(nullptr, proto::failure(*code)))) {
        return;
      }
      continue;
    }
    auto& request = std::get<proto::Request>(parsed);
    Outcome outcome = handle(shared, {fd, notify_fd, outbox, reader.buffered()}, peer_pid, request);
    if (outcome.kind == Outcome::Kind::broken ||
        (outcome.kind == Outcome::Kind::reply &&
         !outbox.write(proto::encode_frame(request.id, std::move(outcome.reply))))) {
      return;
    }
  }
}

void serve(std::shared_ptr<Connection> connection, std::shared_ptr<Shared> shared,
           std::uint32_t peer_pid) {
  const int fd = connection->fd.get();
  const Fd notify(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!notify.valid() || !set_timeouts(fd)) {
    return;
  }
  auto outbox = std::make_shared<Outbox>(fd, notify.get(), shared->wake_fd);
  // A reply may still be on its way out from another thread; the descriptors close after it.
  struct Finish {
    Outbox& outbox;
    ~Finish() { outbox.finish(); }
  } finish{*outbox};
  serve_lines(fd, *shared, peer_pid, notify.get(), *outbox);
}

// The peer must run as our effective user and have a readable process id.
std::optional<std::uint32_t> vet_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  if (cred.uid != ::geteuid() || cred.pid < 1) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(cred.pid);
}

void reap(std::vector<LiveEntry>& live) {
  for (auto it = live.begin(); it != live.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = live.erase(it);
    } else {
      ++it;
    }
  }
}

void admit(Fd accepted, const std::shared_ptr<Shared>& shared, std::vector<LiveEntry>& live) {
  const std::optional<std::uint32_t> peer_pid = vet_peer(accepted.get());
  if (!peer_pid) {
    return;
  }
  reap(live);
  if (live.size() >= kMaxConnections) {
    return;
  }
  auto connection = std::make_shared<Connection>(std::move(accepted));
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([connection, shared, pid = *peer_pid, finished]() mutable {
      ::pthread_setname_np(::pthread_self(), "ui-client");
      try {
        serve(std::move(connection), std::move(shared), pid);
      } catch (...) {
        // A failure inside one connection (say, memory for a reply) ends only that connection.
      }
      finished->store(true);
    });
    live.push_back({connection, std::move(thread), finished});
  } catch (const std::system_error&) {
    // No thread: the connection closes when `connection` goes.
  }
}

void close_all(std::vector<LiveEntry>& live) {
  // Only the reading side: that releases every thread waiting for a line, while a thread that
  // is answering "control_disabled" to a waiting request still gets its reply out. A write
  // that cannot proceed gives up within the stop grace (see wait_writable).
  for (LiveEntry& entry : live) {
    if (auto connection = entry.connection.lock()) {
      ::shutdown(connection->fd.get(), SHUT_RD);
    }
  }
  for (LiveEntry& entry : live) {
    entry.thread.join();
  }
  live.clear();
}

}  // namespace

void accept_loop(Fd listener, Fd wake_reader, std::shared_ptr<Shared> shared) {
  std::vector<LiveEntry> live;
  while (!shared->stop.load(std::memory_order_acquire)) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_reader.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[1].revents != 0 || shared->stop.load(std::memory_order_acquire)) {
      break;
    }
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
      break;
    }
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (accepted.valid()) {
      admit(std::move(accepted), shared, live);
    }
  }
  close_all(live);
}

}  // namespace quillmere::control::server::internal

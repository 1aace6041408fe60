#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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
// A write that makes no progress for this long ends its connection.
constexpr int kWriteTimeoutMs = 2000;
// How much longer a write may wait for its peer once the server stops.
constexpr auto kStopGrace = std::chrono::milliseconds(100);
constexpr auto kSpin = std::chrono::microseconds(50);

struct Connection {
  explicit Connection(Fd f) : fd(std::move(f)) {}
  Fd fd;
};

struct LiveEntry {
  std::weak_ptr<Connection> connection;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

// Buffered line reader over a blocking socket with a read timeout.
class LineReader {
 public:
  enum class Outcome { line, end, unterminated, too_long, error };

  explicit LineReader(int fd) : fd_(fd) {}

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

  int fd_;
  char buffer_[kReadBuffer];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool failed_ = false;
};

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

// Non-blocking sends, so that the wait between them can also watch for the server's stop.
bool write_all(int fd, int wake_fd, const std::string& bytes) {
  std::optional<Clock::time_point> stop_deadline;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_writable(fd, wake_fd, stop_deadline)) {
      return false;
    }
  }
  return true;
}

// Whether the peer has gone away entirely; a half-closed peer still waits for its reply.
// Linux reports a fully closed Unix-domain peer as POLLHUP.
tl::expected<bool, int> peer_gone(int fd) {
  pollfd p{fd, POLLOUT, 0};
  const int n = ::poll(&p, 1, 0);
  if (n < 0) {
    if (errno == EINTR) {
      return false;
    }
    return tl::unexpected(errno);
  }
  return n == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Removes the request from the pending map and marks it dead, on every way out of the wait.
class PendingGuard {
 public:
  PendingGuard(Shared& shared, std::uint64_t id, AliveFlag alive)
      : shared_(shared), id_(id), alive_(std::move(alive)) {}
  ~PendingGuard() {
    alive_->store(false);
    std::lock_guard lock(shared_.pending_mutex);
    shared_.pending.erase(id_);
  }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  Shared& shared_;
  std::uint64_t id_;
  AliveFlag alive_;
};

struct Outcome {
  base::Json reply;
  std::optional<AckSender> ack;
};

Outcome fail(std::string_view code) {
  return {proto::failure(code), std::nullopt};
}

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

Outcome await_reply(Shared& shared, int fd, ReplySlot& slot, Clock::time_point deadline) {
  slot.spin_briefly();
  while (true) {
    if (shared.stop.load(std::memory_order_acquire)) {
      return fail("control_disabled");
    }
    auto gone = peer_gone(fd);
    if (!gone) {
      return fail("internal_error");
    }
    if (*gone) {
      return fail("control_disabled");
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return fail("timeout");
    }
    std::unique_lock lock(slot.mutex);
    slot.cv.wait_for(lock, std::min<Clock::duration>(deadline - now, kWaitSlice),
                     [&] { return slot.reply.has_value() || slot.closed; });
    if (slot.reply) {
      auto [payload, ack] = std::move(*slot.reply);
      slot.reply.reset();
      return {proto::normalize(payload), std::move(ack)};
    }
    if (slot.closed) {
      return fail("control_disabled");
    }
  }
}

Outcome forward(Shared& shared, int fd, std::uint32_t peer_pid, const proto::Request& request,
                const std::string& method) {
  const std::optional<std::uint64_t> timeout = proto::timeout_of(request);
  if (!timeout) {
    return fail("invalid_params");
  }
  const std::uint64_t accepted_ms = wall_ms();
  const auto now = Clock::now();
  // Refuse a timeout the monotonic clock cannot represent instead of wrapping.
  const auto headroom =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (*timeout > static_cast<std::uint64_t>(headroom.count())) {
    return fail("invalid_params");
  }
  const auto deadline = now + std::chrono::milliseconds(*timeout);
  auto slot = std::make_shared<ReplySlot>();
  std::uint64_t id = 0;
  auto alive = std::make_shared<std::atomic<bool>>(true);
  {
    std::lock_guard lock(shared.pending_mutex);
    if (shared.stop.load(std::memory_order_acquire)) {
      return fail("control_disabled");
    }
    if (shared.pending.size() >= kMaxPending) {
      return fail("busy");
    }
    id = next_request_id().fetch_add(1);
    shared.pending.emplace(id, slot);
  }
  PendingGuard guard(shared, id, alive);
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  base::Json object = base::Json::object();
  object["reqId"] = id;
  object["method"] = method;
  object["params"] = request.params;
  object["timeoutMs"] = *timeout;
  object["deadlineMs"] = accepted_ms > limit - *timeout ? limit : accepted_ms + *timeout;
  object["actor"] = request.actor;
  object["peerPid"] = peer_pid;
  if (auto code = shared.requests->send(std::move(object), alive)) {
    return fail(*code);
  }
  return await_reply(shared, fd, *slot, deadline);
}

Outcome handle(Shared& shared, int fd, std::uint32_t peer_pid, const proto::Request& request) {
  if (!token_matches(shared, request.token)) {
    return fail("unauthorized");
  }
  const std::optional<std::string> method = proto::method_of(request);
  if (!method) {
    return fail("invalid_params");
  }
  if (*method == "__fast.ping") {
    return {ping(shared), std::nullopt};
  }
  return forward(shared, fd, peer_pid, request, *method);
}

// Reads block with a timeout; writes keep their own (see write_all).
bool set_timeouts(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return false;
  }
  const timeval read_limit{10, 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit) == 0;
}

void serve(std::shared_ptr<Connection> connection, std::shared_ptr<Shared> shared,
           std::uint32_t peer_pid) {
  const int fd = connection->fd.get();
  if (!set_timeouts(fd)) {
    return;
  }
  LineReader reader(fd);
  std::string line;
  while (!shared->stop.load(std::memory_order_acquire)) {
    const LineReader::Outcome got = reader.read_line(line);
    if (got == LineReader::Outcome::end || got == LineReader::Outcome::error) {
      return;
    }
    if (got != LineReader::Outcome::line) {
      const bool too_long = got == LineReader::Outcome::too_long;
      (void)write_all(fd, shared->wake_fd,
                      proto::encode_frame(nullptr, proto::failure(too_long ? "frame_too_large"
                                                                           : "invalid_params")));
      return;
    }
    auto parsed = proto::parse_line(line);
    if (auto* code = std::get_if<std::string>(&parsed)) {
      if (!write_all(fd, shared->wake_fd, proto::encode_frame(nullptr, proto::failure(*code)))) {
        return;
      }
      continue;
    }
    const auto& request = std::get<proto::Request>(parsed);
    Outcome outcome = handle(*shared, fd, peer_pid, request);
    if (!write_all(fd, shared->wake_fd,
                   proto::encode_frame(request.id, std::move(outcome.reply)))) {
      return;  // the acknowledgement is dropped unsignalled
    }
    if (outcome.ack) {
      outcome.ack->signal();
    }
  }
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

bool ReplySlot::offer(base::Json payload, AckSender ack) {
  {
    std::lock_guard lock(mutex);
    if (given || closed) {
      return false;
    }
    given = true;
    reply.emplace(std::move(payload), std::move(ack));
    settled.store(true, std::memory_order_release);
  }
  cv.notify_all();
  return true;
}

void ReplySlot::close() {
  {
    std::lock_guard lock(mutex);
    closed = true;
    settled.store(true, std::memory_order_release);
  }
  cv.notify_all();
}

void ReplySlot::spin_briefly() const {
  const auto until = Clock::now() + kSpin;
  while (!settled.load(std::memory_order_acquire) && Clock::now() < until) {
  }
}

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

#include "src/control/policy_store.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/fd_io.hpp"
#include "platform/runtime/unbounded.hpp"
#include "src/control/errors.hpp"
#include "src/control/files.hpp"

namespace quillmere::control::policy {
namespace {

namespace fs = std::filesystem;

constexpr off_t kMaxFile = 16384;
constexpr int kPollingMs = 300;
constexpr int kSteadyMs = 400;
constexpr int kNoAncestor = -1;  // not even "/" could be opened

std::string kind_name(int errnum) {
  return error_kind_name(IoError{IoError::Kind::system, errnum});
}

Rejected io(int errnum) {
  return {Rejected::Kind::io, kind_name(errnum)};
}

Signature signature_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_mtim, st.st_ctim, st.st_size, st.st_mode};
}

void report(const std::string& line) {
  std::fprintf(stderr, "ui-control: %s\n", line.c_str());
}

// The observation state: what the last reads saw, shared with the watcher thread.
struct Observed {
  std::optional<Signature> last_signature;
  std::optional<std::pair<std::optional<Signature>, Rejected>> last_rejection;
  std::optional<ControlPolicy> last_seen;
  std::optional<ControlPolicy> own_write;

  struct Read {
    std::optional<ControlPolicy> policy;
    std::optional<Signature> signature;
  };

  Read read(const fs::path& state) {
    std::optional<Signature> signature;
    ReadOutcome outcome = std::optional<ControlPolicy>();
    auto dir = walk_dir(state, {}, false);
    if (!dir) {
      if (dir.error().kind == IoError::Kind::system && dir.error().errnum == ENOENT) {
        last_rejection.reset();
        return {};
      }
      outcome = Rejected{Rejected::Kind::io, error_kind_name(dir.error())};
    } else {
      outcome = read_policy_at(dir->get(), signature);
    }
    if (auto* rejected = std::get_if<Rejected>(&outcome)) {
      auto pair = std::make_pair(signature, *rejected);
      if (last_rejection != pair) {
        report("rejected policy.json (" + rejected->text() + ")");
        last_rejection = std::move(pair);
      }
      return {std::nullopt, signature};
    }
    last_rejection.reset();
    return {std::get<std::optional<ControlPolicy>>(outcome), signature};
  }

  std::optional<ControlPolicy> observe(const fs::path& state) {
    Read got = read(state);
    const bool changed = last_signature != got.signature;
    last_signature = got.policy ? got.signature : std::nullopt;
    if (!got.policy) {
      return std::nullopt;
    }
    std::optional<ControlPolicy> own = std::exchange(own_write, std::nullopt);
    const bool seen = (own && *own == *got.policy) || (last_seen && *last_seen == *got.policy);
    last_seen = got.policy;
    if (changed && !seen) {
      return got.policy;
    }
    return std::nullopt;
  }
};

struct ObservedSlot {
  std::mutex mutex;
  Observed state;  // guarded by mutex
};

ObservedSlot& OBSERVED() {
  static auto* slot = new ObservedSlot();
  return *slot;
}

struct Subscriptions {
  std::mutex mutex;  // after the watcher slot, inside the observation state on the watcher
  std::vector<std::pair<std::uint64_t, runtime::Sender<base::Json>>> list;  // guarded by mutex
  std::uint64_t next_id = 1;                                                // guarded by mutex

  void broadcast(const base::Json& value) {
    std::lock_guard lock(mutex);
    for (auto& [id, sender] : list) {
      (void)sender.send(value);
    }
  }
};

Subscriptions& SUBSCRIPTIONS() {
  static auto* subs = new Subscriptions();
  return *subs;
}

struct Watcher {
  std::thread thread;
  Fd wake;
};

struct WatcherSlot {
  std::mutex mutex;                // outermost lock of the policy store
  std::optional<Watcher> watcher;  // guarded by mutex
};

WatcherSlot& WATCHER() {
  static auto* slot = new WatcherSlot();
  return *slot;
}

bool same_dir(int fd, const fs::path& path) {
  auto fresh = walk_dir(path, {}, false);
  struct stat a {};
  struct stat b {};
  return fresh && ::fstat(fd, &a) == 0 && ::fstat(fresh->get(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

enum class Wake { event, timeout, quit, error };

// Waits for an inotify event or the wake socket. Draining the inotify queue keeps the next
// wait edge-triggered.
Wake wait_once(int inotify, int wake, int timeout_ms, int& error) {
  while (true) {
    pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = errno;
      return Wake::error;
    }
    if (fds[1].revents != 0) {
      return Wake::quit;
    }
    if (n == 0) {
      return Wake::timeout;
    }
    char buffer[4096];
    while (::read(inotify, buffer, sizeof buffer) > 0) {
    }
    return Wake::event;
  }
}

void announce(const fs::path& state) {
  ObservedSlot& observed = OBSERVED();
  std::lock_guard lock(observed.mutex);
  if (auto policy = observed.state.observe(state)) {
    SUBSCRIPTIONS().broadcast(serialize(*policy));
  }
}

// One round: watch the state directory (or its nearest existing ancestor), observe, wait for
// a change. Returns false to end the loop; `error` is set when it ended on a failure.
bool watch_round(const fs::path& target, int wake, int& error) {
  fs::path current = target;
  std::optional<Fd> dir;
  while (true) {
    auto opened = walk_dir(current, {}, false);
    if (opened) {
      dir = std::move(*opened);
      break;
    }
    if (!current.has_relative_path()) {
      error = kNoAncestor;
      return false;
    }
    current = current.parent_path();
  }
  Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.valid()) {
    error = errno;
    return false;
  }
  // Watching the directory (through our own handle) sees writes, renames onto policy.json and
  // the directory's own removal or move.
  const std::string via = "/proc/self/fd/" + std::to_string(dir->get());
  const uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                        IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(inotify.get(), via.c_str(), mask) < 0) {
    error = errno;
    return false;
  }
  const bool steady = current == target;
  announce(target);
  while (true) {
    const Wake got = wait_once(inotify.get(), wake, steady ? kSteadyMs : kPollingMs, error);
    if (got == Wake::quit) {
      return false;
    }
    if (got == Wake::error) {
      return false;
    }
    if (got == Wake::event || !steady) {
      return true;
    }
    // Timed out in the steady mode: a replaced state directory needs a fresh watch.
    if (!same_dir(dir->get(), target)) {
      return true;
    }
  }
}

void watcher_loop(fs::path target, Fd wake) {
  int error = 0;
  while (watch_round(target, wake.get(), error)) {
  }
  if (error != 0) {
    report("policy watcher stopped (" + (error == kNoAncestor ? "Other" : kind_name(error)) + ")");
  }
}

std::optional<Watcher> start_watcher(const fs::path& state) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::nullopt;
  }
  Fd ours(pair[0]);
  Fd theirs(pair[1]);
  {
    ObservedSlot& observed = OBSERVED();
    std::lock_guard lock(observed.mutex);
    observed.state.last_seen.reset();
    (void)observed.state.observe(state);  // the present file is the base, not a change
  }
  try {
    std::thread thread([state, wake = std::move(theirs)]() mutable {
      ::pthread_setname_np(::pthread_self(), "ui-policy");
      watcher_loop(state, std::move(wake));
    });
    return Watcher{std::move(thread), std::move(ours)};
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void remove_subscription(std::uint64_t id) {
  WatcherSlot& slot = WATCHER();
  std::lock_guard lock(slot.mutex);
  bool empty = false;
  std::vector<runtime::Sender<base::Json>> dropped;
  {
    Subscriptions& subs = SUBSCRIPTIONS();
    std::lock_guard list_lock(subs.mutex);
    for (auto it = subs.list.begin(); it != subs.list.end();) {
      if (it->first == id) {
        dropped.push_back(std::move(it->second));
        it = subs.list.erase(it);
      } else {
        ++it;
      }
    }
    empty = subs.list.empty();
  }
  dropped.clear();
  if (empty && slot.watcher) {
    ::shutdown(slot.watcher->wake.get(), SHUT_RDWR);
    slot.watcher->thread.join();
    slot.watcher.reset();
  }
}

asio::awaitable<void> run_listener(runtime::Receiver<base::Json> rx,
                                   framework::FunctionRef listener,
                                   framework::CleanupRegistration cleanup) {
  while (std::optional<base::Json> value = co_await rx.recv()) {
    // Only the latest policy matters to a slow listener.
    while (std::optional<base::Json> newer = rx.try_recv()) {
      value = std::move(newer);
    }
    if (rx.is_closed()) {
      continue;
    }
    listener->call({framework::Value::from_json(*value)});
  }
  cleanup.end();
}

}  // namespace

bool operator==(const Signature& a, const Signature& b) {
  return a.dev == b.dev && a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
         a.ctime.tv_nsec == b.ctime.tv_nsec && a.size == b.size && a.mode == b.mode;
}

std::string Rejected::text() const {
  switch (kind) {
    case Kind::io:
      return "Io(" + io_kind + ")";
    case Kind::directory_owner:
      return "DirectoryOwner";
    case Kind::directory_mode:
      return "DirectoryMode";
    case Kind::file_type:
      return "FileType";
    case Kind::file_owner:
      return "FileOwner";
    case Kind::hard_link:
      return "HardLink";
    case Kind::file_mode:
      return "FileMode";
    case Kind::too_large:
      return "TooLarge";
    case Kind::json:
      return "Json";
    case Kind::schema:
      return "Schema";
    case Kind::changed:
      return "Changed";
  }
  return "Io(Other)";
}

ReadOutcome read_policy_at(int dir, std::optional<Signature>& signature) {
  struct stat dst {};
  if (::fstat(dir, &dst) != 0) {
    return io(errno);
  }
  if (!S_ISDIR(dst.st_mode) || dst.st_uid != ::geteuid()) {
    return Rejected{Rejected::Kind::directory_owner, {}};
  }
  if ((dst.st_mode & 07022) != 0) {
    return Rejected{Rejected::Kind::directory_mode, {}};
  }
  Fd file(::openat(dir, "policy.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    const int e = errno;
    if (e == ENOENT) {
      return std::optional<ControlPolicy>();
    }
    struct stat lst {};
    if (::fstatat(dir, "policy.json", &lst, AT_SYMLINK_NOFOLLOW) == 0) {
      signature = signature_of(lst);
    }
    return io(e);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return io(errno);
  }
  signature = signature_of(st);
  using K = Rejected::Kind;
  if (!S_ISREG(st.st_mode))
    return Rejected{K::file_type, {}};
  if (st.st_uid != ::geteuid())
    return Rejected{K::file_owner, {}};
  if (st.st_nlink != 1)
    return Rejected{K::hard_link, {}};
  if ((st.st_mode & 07777) != 0600)
    return Rejected{K::file_mode, {}};
  if (st.st_size > kMaxFile)
    return Rejected{K::too_large, {}};
  std::string bytes;
  const int read_error = base::read_all(file.get(), bytes, static_cast<std::size_t>(kMaxFile));
  if (read_error == EFBIG)
    return Rejected{K::too_large, {}};
  if (read_error != 0)
    return io(read_error);
  struct stat again {};
  if (::fstat(file.get(), &again) != 0) {
    return io(errno);
  }
  if (!(signature_of(again) == *signature))
    return Rejected{K::changed, {}};
  auto policy = parse_file(bytes);
  if (!policy)
    return Rejected{K::json, {}};
  if (!policy->valid())
    return Rejected{K::schema, {}};
  return std::optional<ControlPolicy>(std::move(*policy));
}

std::optional<ControlPolicy> read_policy() {
  auto roots = Roots::system();
  if (!roots) {
    report("no policy directory");
    return std::nullopt;
  }
  ObservedSlot& observed = OBSERVED();
  std::lock_guard lock(observed.mutex);
  return observed.state.read(roots->state).policy;
}

base::Result<ControlPolicy> write_policy(ControlPolicy policy) {
  auto roots = Roots::system();
  if (!roots) {
    return base::fail(errors::kInternalError, "no home directory");
  }
  ObservedSlot& observed = OBSERVED();
  std::lock_guard lock(observed.mutex);
  auto dir = walk_dir(roots->state, {roots->state}, true);
  if (!dir) {
    return base::fail(errors::kInternalError, error_kind_name(dir.error()));
  }
  std::optional<Signature> ignored;
  ReadOutcome stored = read_policy_at(dir->get(), ignored);
  if (auto* present = std::get_if<std::optional<ControlPolicy>>(&stored); present && *present) {
    policy.rotate_seq = std::max(policy.rotate_seq, (*present)->rotate_seq);
  }
  const std::string text = to_file_text(policy);
  std::optional<ControlPolicy> previous = std::exchange(observed.state.own_write, policy);
  auto written = atomic_write(dir->get(), roots->state / "policy.json", base::as_bytes(text));
  if (!written) {
    observed.state.own_write = std::move(previous);
    return base::fail(errors::kInternalError, error_kind_name(written.error()));
  }
  observed.state.last_seen.reset();
  return policy;
}

framework::FunctionRef listen(framework::FunctionRef listener, framework::CallHost& host) {
  auto noop = framework::make_native_function([](std::vector<framework::Value>) {});
  auto roots = Roots::system();
  if (!roots) {
    report("could not start policy watcher");
    return noop;
  }
  auto [tx, rx] = runtime::unbounded<base::Json>();
  std::uint64_t id = 0;
  {
    WatcherSlot& slot = WATCHER();
    std::lock_guard lock(slot.mutex);
    Subscriptions& subs = SUBSCRIPTIONS();
    if (!slot.watcher) {
      // Taken before the list: no watcher thread exists yet that could hold the state.
      slot.watcher = start_watcher(roots->state);
      if (!slot.watcher) {
        report("could not start policy watcher");
        return noop;
      }
    }
    std::lock_guard list_lock(subs.mutex);
    id = subs.next_id++;
    subs.list.emplace_back(id, std::move(tx));
  }
  auto remove = [id] { remove_subscription(id); };
  framework::CleanupRegistration cleanup = host.add_cleanup(remove);
  host.spawn_engine_task(run_listener(std::move(rx), std::move(listener), cleanup));
  return framework::make_native_function([remove](std::vector<framework::Value>) { remove(); });
}

bool watcher_running() {
  WatcherSlot& slot = WATCHER();
  std::lock_guard lock(slot.mutex);
  return slot.watcher.has_value();
}

}  // namespace quillmere::control::policy

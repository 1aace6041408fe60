/*
 * Creates, publishes and removes the on-disk traces of a running server: a lock file, a JSON file
 * and a socket, all named after the process id. create() secures the state directory, takes the
 * lock, sweeps up after dead instances and fills in the fields, but writes no JSON. publish() does
 * that with the token it is given. The destructor and move assignment go through release(), which
 * drops the lock last.
 */
#include "src/control/instance.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/base/json.hpp"
#include "platform/base/utf8.hpp"
#include "src/control/time.hpp"

namespace quillmere::control {
namespace fs = std::filesystem;
namespace {

// The process id in "instance-{pid}.json", written without sign or leading zeros.
std::optional<std::uint32_t> instance_pid(std::string_view name) {
  constexpr std::string_view kPrefix = "instance-";
  constexpr std::string_view kSuffix = ".json";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole text must be consumed and print back the same, so "42x" and "0042" are both refused,
  // as is a number too large for 32 bits.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid == 0 ||
      std::to_string(pid) != digits) {
    return std::nullopt;
  }
  return pid;
}

struct Names {
  std::vector<std::pair<std::string, unsigned char>> entries;
};

IoResult<Names> list_dir(int dir) {
  Fd copy(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy.valid()) {
    return system_error(errno);
  }
  // On failure the Fd still owns the descriptor and closes it on return, so no explicit close is
  // needed.
  DIR* stream = ::fdopendir(copy.get());
  if (stream == nullptr) {
    return system_error(errno);
  }
  copy.release();  // the stream owns it now
  Names names;
  errno = 0;
  while (struct dirent* entry = ::readdir(stream)) {
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        type = DT_REG;
      }
    }
    names.entries.emplace_back(entry->d_name, type);
    // fstatat() may have left an error behind, which would make the normal end of the listing look
    // like a failure.
    errno = 0;
  }
  const int e = errno;
  ::closedir(stream);
  if (e != 0) {
    return system_error(e);
  }
  return names;
}

// Removes what is left of instances whose owner no longer holds its lock. Failures are
// ignored: a stale file only costs disk space, and a live one must never be touched.
void sweep_stale(const Roots& roots, const Names& names, std::uint32_t own_pid) {
  for (const auto& [name, type] : names.entries) {
    if (!base::is_valid_utf8(name) || type != DT_REG) {
      continue;
    }
    const std::optional<std::uint32_t> pid = instance_pid(name);
    if (!pid || *pid == own_pid) {
      continue;
    }
    // Success means no live process holds this id. The lock stays held while the files are
    // removed, and its own file goes at the end of the iteration.
    auto lock = Lock::acquire(roots.state, *pid);
    if (!lock) {
      continue;
    }
    if (auto sock = roots.socket(*pid, false)) {
      (void)remove_owned(*sock, true);
    }
    (void)remove_owned(roots.state / name, false);
  }
}

}  // namespace

IoResult<Instance> Instance::create(const Roots& roots, ControlOptions options) {
  {
    // Creates the directory and sets it to 0700 before anything is placed in it; the walk inside
    // Lock::acquire() would fail if it were missing.
    auto dir = walk_dir(roots.state, {roots.state}, true);
    if (!dir) {
      return tl::unexpected(dir.error());
    }
  }
  const auto pid = static_cast<std::uint32_t>(::getpid());
  auto lock = Lock::acquire(roots.state, pid);
  if (!lock) {
    return tl::unexpected(lock.error());
  }
  // Takes the lock over early, so that a failure further down releases it through the destructor.
  Instance instance(std::move(*lock));
  {
    auto dir = walk_dir(roots.state, {}, false);
    if (!dir) {
      return tl::unexpected(dir.error());
    }
    auto names = list_dir(dir->get());
    if (!names) {
      return tl::unexpected(names.error());
    }
    sweep_stale(roots, *names, pid);
  }
  // Unlike the sweep, this may create the fallback directory, since the socket will be needed
  // there.
  auto sock = roots.socket(pid, true);
  if (!sock) {
    return tl::unexpected(sock.error());
  }
  instance.pid = pid;
  instance.sock_path = sock->string();
  instance.meta_path = (roots.state / ("instance-" + std::to_string(pid) + ".json")).string();
  if (!base::is_valid_utf8(instance.sock_path) || !base::is_valid_utf8(instance.meta_path)) {
    return rule_error();
  }
  instance.token = options.token ? std::move(*options.token) : control::token();
  // Both removals rely on holding the lock: files found here belong to an earlier process with
  // this id. One of the wrong kind stops the start.
  if (auto r = remove_owned(instance.sock_path, true); !r) {
    return tl::unexpected(r.error());
  }
  if (auto r = remove_owned(instance.meta_path, false); !r) {
    return tl::unexpected(r.error());
  }
  instance.bundle_id = std::move(options.bundle_id);
  instance.app_version = std::move(options.app_version);
  instance.started_at = timestamp();
  return instance;
}

Instance& Instance::operator=(Instance&& other) noexcept {
  if (this != &other) {
    release();
    pid = other.pid;
    sock_path = std::move(other.sock_path);
    meta_path = std::move(other.meta_path);
    token = std::move(other.token);
    bundle_id = std::move(other.bundle_id);
    app_version = std::move(other.app_version);
    started_at = std::move(other.started_at);
    lock_ = std::move(other.lock_);
    // A moved-from optional still holds a value, so without this the source would pass the check
    // in release() and go on to its paths.
    other.lock_.reset();
  }
  return *this;
}

Instance::~Instance() {
  release();
}

void Instance::release() {
  if (!lock_) {
    return;
  }
  // Files of an instance that never got its paths are not ours to look for.
  if (!meta_path.empty()) {
    (void)remove_owned(meta_path, false);
  }
  if (!sock_path.empty()) {
    (void)remove_owned(sock_path, true);
  }
  // Comes after the removals, because a successor with the same id may create its files as soon as
  // the lock is free.
  lock_.reset();
}

IoStatus Instance::publish(const std::string& current_token) const {
  base::OrderedJson doc = base::OrderedJson::object();
  doc["appVersion"] = app_version;
  doc["bundleId"] = bundle_id;
  doc["pid"] = pid;
  doc["sockPath"] = sock_path;
  doc["startedAt"] = started_at;
  doc["token"] = current_token;
  const fs::path meta(meta_path);
  if (!meta.has_parent_path() || meta.parent_path() == meta) {
    return rule_error();
  }
  const fs::path parent = meta.parent_path();
  // Repeats the creation and the 0700 check on each call, so a state directory deleted after
  // create() is made again.
  auto dir = walk_dir(parent, {parent}, true);
  if (!dir) {
    return tl::unexpected(dir.error());
  }
  const std::string text = base::dump_compact(doc);
  return atomic_write(dir->get(), meta, base::as_bytes(text));
}

}  // namespace quillmere::control

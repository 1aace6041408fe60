/*
 * Keeps the files of a per-user control server: locates its directories, locks and describes the
 * running process, and writes screenshots and recordings. walk_dir() opens a path one component at
 * a time from the root, and atomic_write() and the recording code then work through the handle it
 * returns, so they stay tied to the directory that was checked. An Instance holds its Lock until
 * its other files are gone. A recording goes through prepare(), pin() and publish() in that order;
 * a screenshot needs prepare_shot_dir() and then save_shot().
 */
#include "src/control/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/base/crypto.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/json.hpp"
#include "platform/base/utf8.hpp"
#include "src/control/errors.hpp"
#include "src/control/time.hpp"

namespace quillmere::control {
namespace fs = std::filesystem;

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

// Closes the held descriptor before storing the new one. Passing the number already held would
// close it and then keep a dead handle.
void Fd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

namespace {

// Components of a path without the root and without the empty name a trailing slash leaves.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path.relative_path()) {
    if (!part.empty()) {
      out.push_back(part.string());
    }
  }
  return out;
}

// Refuses names that do not lead one step down. A NUL matters because c_str() would cut the name
// there: "a\0b" would reach the system as "a".
bool is_normal(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

bool owned_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// A regular file of ours with one name only, so no other path reaches what we write.
IoStatus owned_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return system_error(errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return rule_error();
  }
  return {};
}

IoStatus secure_dir(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return system_error(errno);
  }
  if (!owned_dir(st)) {
    return rule_error();
  }
  // 07777 also covers the setuid, setgid and sticky bits, so 02700 is reset just like 0755.
  if ((st.st_mode & 07777) != 0700) {
    if (::fchmod(fd, 0700) != 0) {
      return system_error(errno);
    }
    // Some file systems accept a mode they cannot store, so success is not enough and the result
    // is read back.
    if (::fstat(fd, &st) != 0) {
      return system_error(errno);
    }
    if (!owned_dir(st) || (st.st_mode & 07777) != 0700) {
      return rule_error();
    }
  }
  return {};
}

// Opens one directory below parent, creating it on request. O_NOFOLLOW refuses a symbolic link at
// this position, which lets walk_dir() rule out links along the whole path.
IoResult<Fd> open_component(int parent, const std::string& name, bool create) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name.c_str(), kFlags);
  if (fd < 0 && create) {
    if (errno != ENOENT) {
      return system_error(errno);
    }
    // EEXIST means another process made the entry between the two calls. The second open has the
    // same flags, so a link or plain file still fails there.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return system_error(errno);
    }
    fd = ::openat(parent, name.c_str(), kFlags);
  }
  if (fd < 0) {
    return system_error(errno);
  }
  return Fd(fd);
}

std::string pid_name(const char* prefix, std::uint64_t id, const char* suffix) {
  return prefix + std::to_string(id) + suffix;
}

// The process id in "instance-{pid}.json", written without sign or leading zeros.
std::optional<std::uint32_t> instance_pid(std::string_view name) {
  constexpr std::string_view kPrefix = "instance-";
  constexpr std::string_view kSuffix = ".json";
  // The fixed parts take 9 + 5 = 14 characters, so "instance-.json" is refused, while
  // "instance-42.json" with 16 leaves the two digits "42".
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Printing the number again exposes leading zeros: "007" parses as 7, which prints as "7" and
  // differs.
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
  // Opening "." gives the stream its own read position, which dup() would share with the caller.
  // fdopendir() also takes over the descriptor, so the caller's handle cannot be lent to it.
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) {
    return system_error(errno);
  }
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int e = errno;
    ::close(copy);
    return system_error(e);
  }
  Names names;
  // readdir() returns null both at the end and on failure. Only errno tells the two apart, so it
  // has to be zero before each call.
  errno = 0;
  while (struct dirent* entry = ::readdir(stream)) {
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      // Some file systems report no type. Links are not followed here, so a link to a regular file
      // keeps DT_UNKNOWN and the sweep skips it.
      if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        type = DT_REG;
      }
    }
    names.entries.emplace_back(entry->d_name, type);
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
    // Getting the lock shows that the owner is gone, and holding it to the end of the iteration
    // keeps a new process with that id out meanwhile. The destructor then removes the lock file as
    // well.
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

const char* errno_kind(int e) {
  switch (e) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ELOOP:
      return "FilesystemLoop";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case EINTR:
      return "Interrupted";
    case EEXIST:
      return "AlreadyExists";
    // EAGAIN has the same value on Linux, so a case of its own would be a duplicate label.
    case EWOULDBLOCK:
      return "WouldBlock";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case ENOSPC:
      return "StorageFull";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case EMLINK:
      return "TooManyLinks";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EXDEV:
      return "CrossesDevices";
    case EBUSY:
      return "ResourceBusy";
    case ENOMEM:
      return "OutOfMemory";
    case ENOTSUP:
      return "Unsupported";
    case EPIPE:
      return "BrokenPipe";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EADDRINUSE:
      return "AddrInUse";
    case ESTALE:
      return "StaleNetworkFileHandle";
    default:
      return "Uncategorized";
  }
}

}  // namespace

std::string error_kind_name(const IoError& error) {
  switch (error.kind) {
    case IoError::Kind::rule:
      return "InvalidInput";
    case IoError::Kind::timed_out:
      return "TimedOut";
    case IoError::Kind::system:
      break;
  }
  return errno_kind(error.errnum);
}

base::Error to_error(const IoError& error) {
  switch (error.kind) {
    case IoError::Kind::rule:
      return {errors::kInvalidParams, "rule"};
    case IoError::Kind::timed_out:
      return {errors::kTimeout, "timed out"};
    case IoError::Kind::system:
      break;
  }
  return {errors::kInternalError, std::strerror(error.errnum)};
}

// A HOME that is set but empty counts as unset, and the password entry decides. With neither, this
// fails instead of building a path relative to the working directory.
IoResult<Roots> Roots::system() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
      // pw_dir points into buffer, so the text is copied before the buffer is gone.
      home = found->pw_dir;
    }
  }
  if (home.empty()) {
    return rule_error();
  }
  Roots roots;
  roots.state = fs::path(home) / ".config" / "quillmere" / "ui-control";
  return roots;
}

IoResult<fs::path> Roots::socket(std::uint32_t pid, bool create) const {
  const std::string name = pid_name("ctl-", pid, ".sock");
  fs::path candidate = state / name;
  // Counts the whole path in bytes. For id 4242, "ctl-4242.sock" has 13, so a state path of up to
  // 81 bytes fits (81 + 1 + 13 = 95); a longer one moves the socket to the per-user directory
  // under temp.
  if (candidate.native().size() <= 95) {
    return candidate;
  }
  const fs::path dir = temp / pid_name("qlm-ui-", ::geteuid(), "");
  const fs::path walked = temp_path_rule(dir);
  auto handle = walk_dir(walked, {walked}, create);
  if (!handle) {
    return tl::unexpected(handle.error());
  }
  return dir / name;
}

// Returns the path unchanged. The socket fallback, screenshots and recordings all pass their
// directories through here, so a change affects every one of them.
fs::path temp_path_rule(const fs::path& path) {
  return path;
}

// Holds one directory at a time while walking down. Those listed in secure must belong to the user
// and are set to 0700 on the way; the others keep their mode. After an error, directories already
// created or tightened stay that way.
IoResult<Fd> walk_dir(const fs::path& path, const std::vector<fs::path>& secure, bool create) {
  if (!path.is_absolute()) {
    return rule_error();
  }
  std::vector<std::vector<std::string>> wanted;
  for (const fs::path& s : secure) {
    wanted.push_back(components(s));
  }
  Fd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) {
    return system_error(errno);
  }
  std::vector<std::string> walked;
  for (const std::string& name : components(path)) {
    // ".." is refused, not resolved: "/a/../b" fails after "a" has been opened or created.
    if (!is_normal(name)) {
      return rule_error();
    }
    auto next = open_component(current.get(), name, create);
    if (!next) {
      return tl::unexpected(next.error());
    }
    current = std::move(*next);
    walked.push_back(name);
    for (const auto& w : wanted) {
      // Only an exact match counts, and an entry that the path does not pass through has no
      // effect.
      if (w == walked) {
        if (auto ok = secure_dir(current.get()); !ok) {
          return tl::unexpected(ok.error());
        }
        break;
      }
    }
  }
  return current;
}

// Looks up only the last name of target in dir, so the caller must have opened dir for the right
// parent. A missing entry is fine. An existing one must be a regular file of the user, which keeps
// links, directories and sockets from being replaced.
IoResult<std::string> validate_target(int dir, const fs::path& target) {
  const std::string name = target.filename().string();
  if (!is_normal(name)) {
    return rule_error();
  }
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return name;
    }
    return system_error(errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return rule_error();
  }
  return name;
}

// Readers see the old file or the complete new one, because the content is built under a temporary
// name and renamed in one step. Both names share a directory, since a rename cannot cross file
// systems.
IoStatus atomic_write(int dir, const fs::path& target, base::ByteView bytes) {
  auto name = validate_target(dir, target);
  if (!name) {
    return tl::unexpected(name.error());
  }
  const std::string temp = "." + token() + ".tmp";
  Fd file(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) {
    return system_error(errno);
  }
  // Takes the error by value, because unlinkat() may overwrite errno.
  auto fail = [&](int e) {
    ::unlinkat(dir, temp.c_str(), 0);
    return system_error(e);
  };
  // The umask can remove bits from the mode given to openat(); this sets exactly 0600.
  if (::fchmod(file.get(), 0600) != 0) {
    return fail(errno);
  }
  std::size_t done = 0;
  // write() may take less than asked: if it stores 60 of 100 bytes, the next round starts at 60
  // with 40 left. Empty input skips the loop and gives an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that after a crash the final name does not stand for content
  // that never reached the disk.
  if (::fsync(file.get()) != 0) {
    return fail(errno);
  }
  if (::renameat(dir, temp.c_str(), dir, name->c_str()) != 0) {
    return fail(errno);
  }
  return {};
}

// A file that is already gone counts as success, so callers need not look first. lstat() examines
// a link itself, so a link is refused even if it leads to a file of the right kind.
IoStatus remove_owned(const fs::path& path, bool socket) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return system_error(errno);
  }
  const bool kind_ok = socket ? S_ISSOCK(st.st_mode) : S_ISREG(st.st_mode);
  if (!kind_ok || st.st_uid != ::geteuid()) {
    return rule_error();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return system_error(errno);
  }
  return {};
}

std::string token() {
  std::uint8_t bytes[32];
  if (!base::secure_random(bytes)) {
    // The kernel's random source does not fail once the system has booted; a token we cannot
    // make safely must not be made at all.
    std::abort();
  }
  // Two digits per byte: 32 bytes become 64 characters.
  std::string text = base::hex_lower(base::ByteView(bytes, sizeof bytes));
  base::secure_wipe(bytes, sizeof bytes);
  return text;
}

// The state directory must exist, as the walk here does not create it. A lock held elsewhere is
// reported at once as a system error instead of being waited for.
IoResult<Lock> Lock::acquire(const fs::path& state_dir, std::uint32_t pid) {
  const std::string name = pid_name("instance-", pid, ".lock");
  // No symbolic link anywhere: walk the directory, then open the name without following.
  auto dir = walk_dir(state_dir, {}, false);
  if (!dir) {
    return tl::unexpected(dir.error());
  }
  Fd fd(::openat(dir->get(), name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
                 0600));
  if (!fd.valid()) {
    return system_error(errno);
  }
  if (auto owned = owned_file(fd.get()); !owned) {
    return tl::unexpected(owned.error());
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return system_error(errno);
  }
  Lock lock(state_dir / name, std::move(fd));
  // An owner unlinks its file before closing it, so we may have opened the old file and locked it
  // after its name was gone. Such a lock excludes nobody: the next process would create and lock a
  // new file.
  if (!lock.current()) {
    // Not ours to remove: the path now names some other file.
    lock.path_.clear();
    return rule_error();
  }
  if (::fchmod(lock.fd_.get(), 0600) != 0) {
    return system_error(errno);
  }
  return lock;
}

// Gives up the lock held so far, with its file, before taking the other one. The source is left
// without a descriptor, so its destructor removes nothing.
Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

Lock::~Lock() {
  release();
}

// Compares device and inode of the open file and the path. A failed lookup counts as no, so
// release() then leaves the name alone.
bool Lock::current() const {
  if (!fd_.valid() || path_.empty()) {
    return false;
  }
  struct stat open_st {};
  struct stat path_st {};
  if (::fstat(fd_.get(), &open_st) != 0 || ::lstat(path_.c_str(), &path_st) != 0) {
    return false;
  }
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

void Lock::release() {
  if (!fd_.valid()) {
    return;
  }
  // Must come before the close: once the lock is free, another process could take this file and
  // then lose its name to us.
  if (current()) {
    ::unlink(path_.c_str());
  }
  fd_.reset();
}

IoResult<Instance> Instance::create(const Roots& roots, ControlOptions options) {
  {
    // Has to come first, because Lock::acquire() expects the directory to exist.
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
  // From here on the Instance owns the lock, so an early return gives it back through the
  // destructor.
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
  auto sock = roots.socket(pid, true);
  if (!sock) {
    return tl::unexpected(sock.error());
  }
  instance.pid = pid;
  instance.sock_path = sock->string();
  instance.meta_path = (roots.state / pid_name("instance-", pid, ".json")).string();
  if (!base::is_valid_utf8(instance.sock_path) || !base::is_valid_utf8(instance.meta_path)) {
    return rule_error();
  }
  instance.token = options.token ? std::move(*options.token) : control::token();
  // The lock is ours, so whatever is at these two paths comes from an earlier process with the
  // same id.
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
  // Dropped last: with the lock gone, a new process with this id could already have files at these
  // paths.
  lock_.reset();
}

// Writes the token passed in, which may differ from the stored member; the member stays as it is.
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
  auto dir = walk_dir(parent, {parent}, true);
  if (!dir) {
    return tl::unexpected(dir.error());
  }
  const std::string text = base::dump_compact(doc);
  return atomic_write(dir->get(), meta, base::as_bytes(text));
}

namespace {

// Compares whole components, so "/d/shots2" is not within "/d/shots", while a directory is within
// itself. The size test must come first, or std::equal would read past the end of the shorter
// list.
bool within(const fs::path& inner, const fs::path& outer) {
  const auto a = components(inner);
  const auto b = components(outer);
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

base::Result<Fd> open_shot_parent(const fs::path& parent, const std::optional<fs::path>& data_dir) {
  std::vector<fs::path> secure;
  // Only the application's own two levels are tightened. For a data directory "/d" these are
  // "/d/ui-control" and "/d/ui-control/shots"; a target elsewhere leaves existing modes alone.
  if (data_dir) {
    const fs::path shots = temp_path_rule(*data_dir / "ui-control" / "shots");
    if (within(parent, shots)) {
      if (components(shots).size() < 2) {
        return base::fail(errors::kInvalidParams, "screenshot directory without a parent");
      }
      secure = {shots.parent_path(), shots};
    }
  }
  auto dir = walk_dir(parent, secure, true);
  if (!dir) {
    return base::fail(errors::kInvalidParams, error_kind_name(dir.error()));
  }
  return std::move(*dir);
}

}  // namespace

base::Result<ShotOutput> prepare_shot_dir(const fs::path& target,
                                          const std::optional<fs::path>& data_dir) {
  if (!target.has_parent_path() || target.parent_path() == target || !target.is_absolute()) {
    return base::fail(errors::kInvalidParams, "target without a parent");
  }
  const fs::path parent = temp_path_rule(target.parent_path());
  auto dir = open_shot_parent(parent, data_dir);
  if (!dir) {
    return tl::unexpected(dir.error());
  }
  if (::faccessat(dir->get(), ".", W_OK | X_OK, 0) != 0) {
    return base::fail(errors::kInvalidParams, "screenshot directory not writable");
  }
  if (!validate_target(dir->get(), target) || !base::is_valid_utf8(target.string())) {
    return base::fail(errors::kInvalidParams, "screenshot target refused");
  }
  // Hands the open directory on, so save_shot() writes where these checks were made even if the
  // path is renamed in between.
  return ShotOutput{target.string(), std::move(*dir)};
}

base::Result<SavedShot> save_shot(ShotOutput output, base::ByteView png) {
  const base::Sha256Digest digest = base::sha256(png);
  // A target that has become a link or a foreign file since prepare_shot_dir() is refused here, as
  // atomic_write() checks it again. That surfaces as invalid parameters, a system failure as an
  // internal error.
  auto written = atomic_write(output.dir.get(), output.path, png);
  output.dir.reset();
  if (!written) {
    const bool rule = written.error().kind == IoError::Kind::rule;
    return base::fail(rule ? errors::kInvalidParams : errors::kInternalError,
                      error_kind_name(written.error()));
  }
  return SavedShot{output.path, base::hex_lower(digest)};
}

namespace {

std::string default_recording_name() {
  std::string stamp;
  // Turns "T" into a dash and drops the separators, so "07:08:09Z" becomes "070809". The token
  // part keeps names from the same moment apart.
  for (char c : timestamp()) {
    if (c == 'T') {
      stamp += '-';
    } else if (c != '-' && c != ':' && c != 'Z') {
      stamp += c;
    }
  }
  return "rec-" + stamp + "-" + token().substr(0, 16) + ".mp4";
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

IoResult<RecordingOutput> RecordingOutput::prepare(const Roots& roots,
                                                   const std::optional<fs::path>& out_path) {
  RecordingOutput out;
  out.final_path_ = out_path ? *out_path : roots.recordings() / default_recording_name();
  if (!out.final_path_.has_parent_path() || out.final_path_.parent_path() == out.final_path_) {
    return rule_error();
  }
  const fs::path parent = temp_path_rule(out.final_path_.parent_path());
  auto dir = walk_dir(parent, {roots.state, roots.recordings()}, true);
  if (!dir) {
    return tl::unexpected(dir.error());
  }
  out.dir_ = std::move(*dir);
  if (auto name = validate_target(out.dir_.get(), out.final_path_); !name) {
    return tl::unexpected(name.error());
  }
  // The writer gets a path through our own directory handle, so a directory swapped in under
  // the same name after this check is never written to.
  const fs::path via = "/proc/self/fd/" + std::to_string(out.dir_.get());
  struct stat held {};
  struct stat seen {};
  if (::fstat(out.dir_.get(), &held) != 0) {
    return system_error(errno);
  }
  // Confirms that the /proc path really leads to the held directory before a writer is given it.
  if (::stat(via.c_str(), &seen) != 0 || !same_file(held, seen)) {
    return rule_error();
  }
  out.temp_name_ = ".rec-" + token() + ".tmp.mp4";
  out.temp_path_ = via / out.temp_name_;
  return out;
}

RecordingOutput& RecordingOutput::operator=(RecordingOutput&& other) noexcept {
  if (this != &other) {
    release();
    final_path_ = std::move(other.final_path_);
    temp_path_ = std::move(other.temp_path_);
    temp_name_ = std::move(other.temp_name_);
    dir_ = std::move(other.dir_);
    pinned_ = std::move(other.pinned_);
  }
  return *this;
}

RecordingOutput::~RecordingOutput() {
  release();
}

void RecordingOutput::release() {
  // Needs dir_ still open, so it precedes the reset. After a successful publish() the temporary
  // name no longer exists and the call has no effect.
  if (dir_.valid() && !temp_name_.empty()) {
    ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
  }
  dir_.reset();
  pinned_.reset();
}

// Call this once the writer has created the temporary file and before publish(), which refuses to
// run without it. The kept descriptor fixes which file is hashed, whatever happens to the name.
IoStatus RecordingOutput::pin() {
  // O_NONBLOCK keeps the open from hanging if the name belongs to a FIFO, which owned_file() then
  // refuses.
  Fd fd(::openat(dir_.get(), temp_name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    return system_error(errno);
  }
  if (auto owned = owned_file(fd.get()); !owned) {
    return tl::unexpected(owned.error());
  }
  if (::fchmod(fd.get(), 0600) != 0) {
    return system_error(errno);
  }
  pinned_ = std::move(fd);
  return {};
}

IoResult<RecordingOutput::Published> RecordingOutput::publish(const std::atomic<bool>& expired) {
  if (!pinned_.valid()) {
    return rule_error();
  }
  base::Sha256 hash;
  std::uint64_t count = 0;
  std::vector<std::uint8_t> chunk(65536);
  if (::lseek(pinned_.get(), 0, SEEK_SET) < 0) {
    return system_error(errno);
  }
  while (true) {
    if (expired.load(std::memory_order_acquire)) {
      return tl::unexpected(IoError{IoError::Kind::timed_out, 0});
    }
    // A file of 100000 bytes arrives in reads of at most 65536, for example 65536 and 34464; a
    // read of 0 ends the loop.
    const ssize_t n = ::read(pinned_.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return system_error(errno);
    }
    if (n == 0) {
      break;
    }
    hash.update(base::ByteView(chunk.data(), static_cast<std::size_t>(n)));
    count += static_cast<std::uint64_t>(n);
  }
  // Walks the path anew to learn whether it still leads to the directory held in dir_.
  auto fresh = walk_dir(temp_path_rule(final_path_.parent_path()), {}, false);
  if (!fresh) {
    return tl::unexpected(fresh.error());
  }
  struct stat file {};
  struct stat named {};
  struct stat kept {};
  struct stat now {};
  if (::fstat(pinned_.get(), &file) != 0 || ::fstat(dir_.get(), &kept) != 0 ||
      ::fstat(fresh->get(), &now) != 0) {
    return system_error(errno);
  }
  const bool named_ok = ::fstatat(dir_.get(), temp_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
  // The hash must describe exactly what gets published. A size other than the bytes read means the
  // file changed meanwhile; the name must still be the pinned file, without a second link, and the
  // directory must still be at its path. An empty recording is refused too.
  if (file.st_nlink != 1 || count == 0 || count != static_cast<std::uint64_t>(file.st_size) ||
      !named_ok || !same_file(file, named) || !same_file(kept, now)) {
    return rule_error();
  }
  if (::fchmod(pinned_.get(), 0600) != 0 || ::fsync(pinned_.get()) != 0) {
    return system_error(errno);
  }
  auto name = validate_target(dir_.get(), final_path_);
  if (!name) {
    return tl::unexpected(name.error());
  }
  // Last chance to stop: hashing and fsync() can take long, and after the rename the result counts
  // as published.
  if (expired.load(std::memory_order_acquire)) {
    return tl::unexpected(IoError{IoError::Kind::timed_out, 0});
  }
  if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), name->c_str()) != 0) {
    return system_error(errno);
  }
  return Published{base::hex_lower(hash.finish()), count};
}

}  // namespace quillmere::control

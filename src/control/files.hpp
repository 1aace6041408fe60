#pragma once
// The file layer of the control server: the per-user state directory and socket location, the
// instance and lock files through which local tools find a running server, token generation,
// and every file the control feature writes (instance file, policy file, screenshots,
// recordings). Every path is walked one component at a time without following symbolic links;
// directories that hold state must belong to the effective user with mode 0700, and only
// regular files of the effective user are ever replaced or removed.
//
// No global state and no in-process lock; callable from any thread. Between processes the
// flock on each instance's lock file is the only coordination.
//
//   auto roots = Roots::system();                           // $HOME/.config/quillmere/ui-control
//   auto dir = walk_dir(roots->state, {roots->state}, true);
//   auto ok = atomic_write(dir->get(), roots->state / "policy.json", bytes);

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace quillmere::control {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Why a file operation failed. `rule` stands for every broken rule of this layer (wrong owner,
// wrong type, a "." or ".." component, ...); `system` carries the errno of the failing call;
// `timed_out` only comes from RecordingOutput::publish.
struct IoError {
  enum class Kind { rule, system, timed_out };
  Kind kind = Kind::rule;
  int errnum = 0;

  friend bool operator==(const IoError& a, const IoError& b) {
    return a.kind == b.kind && a.errnum == b.errnum;
  }
};

template <class T>
using IoResult = tl::expected<T, IoError>;
using IoStatus = IoResult<void>;

inline tl::unexpected<IoError> rule_error() {
  return tl::unexpected(IoError{IoError::Kind::rule, 0});
}
inline tl::unexpected<IoError> system_error(int errnum) {
  return tl::unexpected(IoError{IoError::Kind::system, errnum});
}

// One word of the usual I/O error classification for an error: "InvalidInput" for a rule
// error, "TimedOut", or a name for the errno ("NotFound", "PermissionDenied",
// "FilesystemLoop", "NotADirectory", "Interrupted", ..., "Uncategorized" for the rest).
std::string error_kind_name(const IoError& error);

// The error as a code for callers that only report: "invalid_params" for a rule error,
// "timeout" for a timed-out error, "internal_error" otherwise (errno text in the detail).
base::Error to_error(const IoError& error);

// The state directory and the temporary root.
struct Roots {
  std::filesystem::path state;  // $HOME/.config/quillmere/ui-control
  std::filesystem::path temp = "/tmp";

  // HOME when set and not empty, else the password entry of the real user id. Creates
  // nothing. Rule error when neither gives a home directory.
  [[nodiscard]] static IoResult<Roots> system();

  // "ctl-{pid}.sock" in the state directory when that path is at most 95 bytes; otherwise in
  // /tmp/qlm-ui-{euid}, which is walked (secured to 0700, created when `create`).
  [[nodiscard]] IoResult<std::filesystem::path> socket(std::uint32_t pid, bool create) const;

  std::filesystem::path recordings() const { return state / "recordings"; }
};

// Where a path under the temporary root must be walked. The root's "tmp" is a real directory
// here, so paths are walked as they are.
std::filesystem::path temp_path_rule(const std::filesystem::path& path);

// Opens the absolute directory `path` without following a symbolic link anywhere on it.
// Missing components are made with mode 0700 when `create`. Each walked directory equal to one
// of `secure` must be owned by the effective user and is forced to mode 0700. Rule error for a
// relative path, "." or "..", a NUL byte, or a secured directory of another user; a system
// error for a refused open (a symbolic link gives ELOOP or ENOTDIR).
[[nodiscard]] IoResult<Fd> walk_dir(const std::filesystem::path& path,
                                    const std::vector<std::filesystem::path>& secure, bool create);

// The file name of `target` for use relative to `dir` (the handle of its parent), after
// checking that the entry is absent or a regular file of the effective user. Rule error for a
// target without a last normal component, a NUL byte, or an unacceptable entry.
[[nodiscard]] IoResult<std::string> validate_target(int dir, const std::filesystem::path& target);

// Replaces `target` (inside `dir`) with `bytes`: a 0600 temporary ".{token}.tmp" in the same
// directory, written, fsynced and renamed over the target. On failure the temporary is
// removed and the previous target is untouched. The directory is not fsynced.
[[nodiscard]] IoStatus atomic_write(int dir, const std::filesystem::path& target,
                                    base::ByteView bytes);

// Removes `path` when it is the effective user's socket (`socket`) or regular file. A missing
// entry counts as removed; any other kind or owner is a rule error. Never follows a link.
[[nodiscard]] IoStatus remove_owned(const std::filesystem::path& path, bool socket);

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string token();

// "instance-{pid}.lock" in the state directory, held with an exclusive flock for as long as
// the object lives. Dropping it removes the file (when the path still names it) and unlocks.
class Lock {
 public:
  // Rule error for a file that is not regular, has more than one link, belongs to another
  // user, or was replaced between open and check; the flock's system error (EWOULDBLOCK) when
  // another live process holds it.
  [[nodiscard]] static IoResult<Lock> acquire(const std::filesystem::path& state_dir,
                                              std::uint32_t pid);

  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&&) noexcept;
  ~Lock();

  // True when the lock path still names the open lock file (same device and inode).
  bool current() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  Lock(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  void release();

  std::filesystem::path path_;
  Fd fd_;
};

// What startServer was given; the token, when present, is already 64 hexadecimal digits.
struct ControlOptions {
  std::string bundle_id;
  std::string app_version;
  std::optional<std::string> token;
};

// What startServer answers.
struct ControlInstance {
  std::uint32_t pid = 0;
  std::string sock_path;
  std::string token;
  std::string meta_path;
};

// The running server's description. Owns the lock file, the instance file
// ("instance-{pid}.json") and the socket file: releasing it removes all three (each only when
// it is still the user's own file of the expected kind).
class Instance {
 public:
  // Secures the state directory, takes the lock, sweeps stale instances of dead processes (an
  // instance whose lock can be taken), removes leftovers of this process id and fixes the
  // socket path and token. Nothing is published yet. Rule error for a leftover of the wrong
  // kind at the socket or instance path.
  [[nodiscard]] static IoResult<Instance> create(const Roots& roots, ControlOptions options);

  Instance(Instance&&) noexcept = default;
  Instance& operator=(Instance&&) noexcept;
  ~Instance();

  // Writes the instance file atomically with `token` (compact JSON: appVersion, bundleId, pid,
  // sockPath, startedAt, token).
  [[nodiscard]] IoStatus publish(const std::string& token) const;

  ControlInstance description() const { return {pid, sock_path, token, meta_path}; }

  std::uint32_t pid = 0;
  std::string sock_path;
  std::string meta_path;
  std::string token;
  std::string bundle_id;
  std::string app_version;
  std::string started_at;

 private:
  Instance(Lock lock) : lock_(std::move(lock)) {}
  void release();

  std::optional<Lock> lock_;  // empty once moved from or released
};

// A screenshot's target and an open handle on its directory.
struct ShotOutput {
  std::string path;
  Fd dir;
};

// A saved screenshot: its path and the SHA-256 of its bytes (64 lower-case hex digits).
struct SavedShot {
  std::string path;
  std::string sha256;
};

// Secures and opens the directory of `target` (creating it). When the target lies inside
// `data_dir`/ui-control/shots, "ui-control" and "shots" are forced to 0700 and must be the
// user's own. The directory must be writable and searchable. Every failure: "invalid_params".
[[nodiscard]] base::Result<ShotOutput> prepare_shot_dir(
    const std::filesystem::path& target, const std::optional<std::filesystem::path>& data_dir);

// Hashes `png` and writes it atomically to the prepared target. "invalid_params" for a rule
// error, "internal_error" for any other failure. Any thread (the screenshot thread).
[[nodiscard]] base::Result<SavedShot> save_shot(ShotOutput output, base::ByteView png);

// A recording's way to its final path: the writer writes a hidden temporary file in the
// verified target directory, which is published by rename only after the finished file has
// been checked and hashed. Releasing it removes the temporary name.
class RecordingOutput {
 public:
  struct Published {
    std::string sha256;
    std::uint64_t bytes = 0;
  };

  // Final path = `out_path`, or recordings/rec-YYYYMMDD-HHMMSS-{16 hex}.mp4 in the state
  // directory; its directory is walked (state and recordings directories secured), and the
  // target checked. No file is created yet.
  [[nodiscard]] static IoResult<RecordingOutput> prepare(
      const Roots& roots, const std::optional<std::filesystem::path>& out_path);

  RecordingOutput(RecordingOutput&&) noexcept = default;
  RecordingOutput& operator=(RecordingOutput&&) noexcept;
  ~RecordingOutput();

  // Opens the temporary file the writer created (regular, one link, own) and keeps it.
  [[nodiscard]] IoStatus pin();

  // Hashes the pinned file in 64 KiB chunks, re-checks file and directory, fsyncs and renames
  // it onto the final name. Timed-out error when `expired` is set during the read or before
  // the rename; rule error for an empty, truncated, relinked or replaced file or a moved
  // directory.
  [[nodiscard]] IoResult<Published> publish(const std::atomic<bool>& expired);

  const std::filesystem::path& final_path() const { return final_path_; }
  // The path to hand the writer. It goes through this object's directory handle
  // ("/proc/self/fd/{fd}/.rec-{token}.tmp.mp4"), so it reaches exactly the directory that was
  // verified; it is valid in this process while the object lives.
  const std::filesystem::path& temp_path() const { return temp_path_; }
  const std::string& temp_name() const { return temp_name_; }

 private:
  RecordingOutput() = default;
  void release();

  std::filesystem::path final_path_;
  std::filesystem::path temp_path_;
  std::string temp_name_;
  Fd dir_;
  Fd pinned_;
};

}  // namespace quillmere::control

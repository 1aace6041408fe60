#pragma once
// The instance lock through which local tools tell a live server from a stale one. Between
// processes the flock is the only coordination; callable from any thread.

#include <cstdint>
#include <filesystem>

#include "src/control/io_error.hpp"

namespace quillmere::control {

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

}  // namespace quillmere::control

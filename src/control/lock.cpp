#include "src/control/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/no_follow.hpp"
#include "src/control/roots.hpp"

namespace quillmere::control {
namespace fs = std::filesystem;

IoResult<Lock> Lock::acquire(const fs::path& state_dir, std::uint32_t pid) {
  const std::string name = "instance-" + std::to_string(pid) + ".lock";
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
  if (auto owned = base::check_owned_file(fd.get(), true); !owned) {
    return from_fs(owned.error());
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return system_error(errno);
  }
  Lock lock(state_dir / name, std::move(fd));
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
  if (current()) {
    ::unlink(path_.c_str());
  }
  fd_.reset();
}

}  // namespace quillmere::control

#include "platform/mac/keychain/internal/safe_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace mac::keychain::internal {
namespace {

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos < path.size()) {
    const std::size_t next = path.find('/', pos);
    const std::size_t end = next == std::string_view::npos ? path.size() : next;
    if (end > pos) {
      parts.emplace_back(path.substr(pos, end - pos));
    }
    pos = end + 1;
  }
  return parts;
}

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Components on the way need only be searchable, not readable.
constexpr int PASS_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

tl::expected<UniqueFd, OSStatus> open_private_directory(std::string_view directory,
                                                        std::size_t create_count) {
  if (directory.empty() || directory.front() != '/') {
    return tl::unexpected(STATUS_INVALID_KEYCHAIN);
  }
  const auto parts = split_components(directory);
  UniqueFd current(::open("/", parts.empty() ? DIR_FLAGS : PASS_FLAGS));
  if (current.get() < 0) {
    return tl::unexpected(STATUS_IO);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "." || parts[i] == "..") {
      return tl::unexpected(STATUS_INVALID_KEYCHAIN);
    }
    const int flags = i + 1 == parts.size() ? DIR_FLAGS : PASS_FLAGS;
    int fd = ::openat(current.get(), parts[i].c_str(), flags);
    if (fd < 0 && errno == ENOENT && i + create_count >= parts.size()) {
      if (::mkdirat(current.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
        return tl::unexpected(STATUS_IO);
      }
      fd = ::openat(current.get(), parts[i].c_str(), flags);
    }
    if (fd < 0) {
      // ELOOP / ENOTDIR: a symbolic link or a file where a directory belongs.
      return tl::unexpected(errno == ENOENT ? STATUS_NO_SUCH_KEYCHAIN : STATUS_INVALID_KEYCHAIN);
    }
    current = UniqueFd(fd);
  }
  struct stat st {};
  if (::fstat(current.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    return tl::unexpected(STATUS_INVALID_KEYCHAIN);
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(current.get(), 0700) != 0) {
    return tl::unexpected(STATUS_IO);
  }
  return current;
}

tl::expected<UniqueFd, OSStatus> open_private_file(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return tl::unexpected(errno == ELOOP ? STATUS_INVALID_KEYCHAIN : STATUS_IO);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return tl::unexpected(STATUS_INVALID_KEYCHAIN);
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return tl::unexpected(STATUS_IO);
  }
  return fd;
}

}  // namespace mac::keychain::internal

#include "src/local_privacy/runtime/internal/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "src/local_privacy/runtime/errors.hpp"

namespace quillmere::local_privacy::runtime::internal {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace

base::Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    return base::fail(errors::kComponentInvalid,
                      "open " + path.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::fail(errors::kComponentInvalid, path.string() + " is not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > max) {
    return base::fail(errors::kComponentInvalid, path.string() + " is too large");
  }
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return base::fail(errors::kComponentInvalid, "read " + path.string());
    }
    if (n == 0) {
      break;
    }
    // The file may grow while it is read; the limit holds for what we keep.
    if (out.size() + static_cast<std::size_t>(n) > max) {
      return base::fail(errors::kComponentInvalid, path.string() + " is too large");
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool write_all(int fd, base::ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

base::Status write_new_file(const std::filesystem::path& path, base::ByteView data, unsigned mode) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (f.fd < 0) {
    return base::fail(errors::kNoStorage, "create " + path.string() + ": " + std::strerror(errno));
  }
  if (!write_all(f.fd, data) || ::fsync(f.fd) != 0) {
    return base::fail(errors::kNoStorage, "write " + path.string() + ": " + std::strerror(errno));
  }
  return {};
}

void remove_tree(const std::filesystem::path& path) {
  // remove_all does not follow symbolic links; it removes the link itself.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace quillmere::local_privacy::runtime::internal

#include "src/local_privacy/runtime/internal/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/base/fd_io.hpp"
#include "platform/base/owned_fd.hpp"
#include "src/local_privacy/runtime/errors.hpp"

namespace quillmere::local_privacy::runtime::internal {

base::Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max) {
  base::OwnedFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!f.valid()) {
    return base::fail(errors::kComponentInvalid,
                      "open " + path.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::fail(errors::kComponentInvalid, path.string() + " is not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > max) {
    return base::fail(errors::kComponentInvalid, path.string() + " is too large");
  }
  std::string out;
  if (const int e = base::read_all(f.get(), out, max); e == EFBIG) {
    return base::fail(errors::kComponentInvalid, path.string() + " is too large");
  } else if (e != 0) {
    return base::fail(errors::kComponentInvalid, "read " + path.string());
  }
  return out;
}

base::Status write_new_file(const std::filesystem::path& path, base::ByteView data, unsigned mode) {
  base::OwnedFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f.valid()) {
    return base::fail(errors::kNoStorage, "create " + path.string() + ": " + std::strerror(errno));
  }
  if (!base::write_all(f.get(), data) || ::fsync(f.get()) != 0) {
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

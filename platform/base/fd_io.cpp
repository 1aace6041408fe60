#include "platform/base/fd_io.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace base {

bool write_all(int fd, ByteView data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

ssize_t read_some(int fd, std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

int read_all(int fd, std::string& out, std::size_t limit) {
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    const ssize_t n = read_some(fd, buffer);
    if (n < 0) {
      return errno;
    }
    if (n == 0) {
      return 0;
    }
    // The file may grow while it is read; the limit holds for what is kept.
    if (out.size() > limit || static_cast<std::size_t>(n) > limit - out.size()) {
      return EFBIG;
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
  }
}

}  // namespace base

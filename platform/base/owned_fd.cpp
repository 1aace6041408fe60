#include "platform/base/owned_fd.hpp"

#include <unistd.h>

namespace base {

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

}  // namespace base

#include "platform/mac/keychain/store_lock.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/mac/keychain/internal/safe_directory.hpp"
#include "platform/mac/keychain/item_store.hpp"

namespace mac::keychain {

tl::expected<StoreLock, OSStatus> StoreLock::acquire(const ItemStore& store) {
  auto dir = internal::open_private_directory(store.directory(), store.create_count());
  if (!dir) {
    return tl::unexpected(dir.error());
  }
  auto file = internal::open_private_file(dir->get(), KEYCHAIN_LOCK_FILE_NAME);
  if (!file) {
    return tl::unexpected(file.error());
  }
  // flock, not fcntl locks: those belong to the process, so two stores in one process would
  // not exclude each other, and closing any descriptor of the file would drop them.
  while (::flock(file->get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return tl::unexpected(STATUS_IO);
    }
  }
  return StoreLock(file->release());
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the only descriptor of the open file releases the lock
  }
}

}  // namespace mac::keychain

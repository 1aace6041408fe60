#pragma once
// An exclusive advisory lock on one keychain store, shared by every process of the user: the
// lock file "login.keychain-db.lock" beside the store, held with flock. Each item call is
// atomic on its own; a caller that reads, changes and writes items in several calls holds this
// lock across them so that another process doing the same cannot interleave (the item calls
// themselves never take it). Released when the StoreLock is destroyed, or when its process
// ends.
//
//   auto lock = StoreLock::acquire(*ItemStore::for_user());
//   ... item_copy_matching, item_update ...

#include <tl/expected.hpp>

#include "platform/mac/keychain/status.hpp"

namespace mac::keychain {

class ItemStore;

inline constexpr const char* KEYCHAIN_LOCK_FILE_NAME = "login.keychain-db.lock";

class StoreLock {
 public:
  // Opens (or makes, mode 0600) the store's directory and lock file with the store's own checks
  // and waits until the lock is free: it blocks the caller for as long as another holder keeps
  // it. Fails with the directory's statuses (STATUS_INVALID_KEYCHAIN, STATUS_NO_SUCH_KEYCHAIN)
  // or STATUS_IO. Any thread.
  [[nodiscard]] static tl::expected<StoreLock, OSStatus> acquire(const ItemStore& store);

  StoreLock(StoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace mac::keychain

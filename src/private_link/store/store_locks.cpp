#include "src/private_link/store/store_locks.hpp"

#include <unordered_map>

namespace quillmere::private_link {
namespace {

struct StoreLocks {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks;  // guarded by mutex
};

StoreLocks& STORE_LOCKS() {
  static auto* table = new StoreLocks;
  return *table;
}

}  // namespace

std::shared_ptr<std::mutex> store_lock_for(const std::string& lock_key) {
  StoreLocks& table = STORE_LOCKS();
  std::lock_guard guard(table.mutex);
  auto& lock = table.locks[lock_key];
  if (!lock) {
    lock = std::make_shared<std::mutex>();
  }
  return lock;
}

}  // namespace quillmere::private_link

#include "src/private_link/store/memory_vault.hpp"

#include <atomic>
#include <string>

#include "platform/base/uuid.hpp"

namespace quillmere::private_link {
namespace {

std::string fresh_lock_key() {
  // A UUID only needs to differ between vaults; should the random source fail, a process-wide
  // counter still keeps the keys apart.
  if (auto uuid = base::generate_uuid_v4()) {
    return "mem:" + *uuid;
  }
  static std::atomic<std::uint64_t> counter{0};
  return "mem:fallback-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

MemoryVault::MemoryVault() : lock_key_(fresh_lock_key()) {}

base::Result<std::optional<base::Bytes>> MemoryVault::get(std::string_view account) {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(account);
  if (it == items_.end()) {
    return std::optional<base::Bytes>{};
  }
  return std::optional<base::Bytes>(it->second);
}

base::Status MemoryVault::set(std::string_view account, base::ByteView bytes) {
  base::Bytes copy(bytes.begin(), bytes.end());
  std::lock_guard lock(mutex_);
  auto it = items_.find(account);
  if (it == items_.end()) {
    items_.emplace(std::string(account), std::move(copy));
  } else {
    base::secure_wipe(it->second);
    it->second = std::move(copy);
  }
  return {};
}

base::Status MemoryVault::remove(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto it = items_.find(account); it != items_.end()) {
    base::secure_wipe(it->second);
    items_.erase(it);
  }
  return {};
}

}  // namespace quillmere::private_link

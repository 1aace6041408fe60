#pragma once
// STORE_LOCKS: one process-wide table from a vault's lock key to the store lock that serialises
// device-store operations on that vault. Entries are never removed.

#include <memory>
#include <mutex>
#include <string>

namespace quillmere::private_link {

// The store lock for `lock_key`, made on first request. The table's own mutex is held only for
// the lookup, never while a store lock is held. Any thread; never fails.
std::shared_ptr<std::mutex> store_lock_for(const std::string& lock_key);

}  // namespace quillmere::private_link

#pragma once
// A vault: a small store of named byte strings that the device store keeps its items in.
//
// Backends: AppleKeychainVault (generic-password items of the keychain, what production uses)
// and MemoryVault (a map in memory, for headless runs and tests). Vaults are shared by
// reference counting and every operation may be called from any thread; each call blocks the
// caller for the backend's storage.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace quillmere::private_link {

// Held while it lives: a vault's lock on its storage across processes (see lock_storage).
class StorageLock {
 public:
  virtual ~StorageLock() = default;
};

class VaultBackend {
 public:
  virtual ~VaultBackend() = default;

  // The item's bytes, or nothing when there is no such item (an item of zero bytes is empty
  // bytes, not nothing). Fails with the backend's read codes.
  [[nodiscard]] virtual base::Result<std::optional<base::Bytes>> get(std::string_view account) = 0;
  // Creates the item or replaces its bytes.
  [[nodiscard]] virtual base::Status set(std::string_view account, base::ByteView bytes) = 0;
  // Removes the item; removing a missing item succeeds.
  [[nodiscard]] virtual base::Status remove(std::string_view account) = 0;
  // A fixed text naming the backend, shown as an identity's storage backend.
  virtual std::string_view backend_name() const = 0;
  // The key under which device stores find the lock that serialises their operations on this
  // vault: vaults over the same storage give the same key.
  virtual std::string lock_key() const = 0;
  // Excludes the operations of stores in other processes over the same storage while the
  // result lives; a device store holds it, inside its in-process lock, from its first read to
  // its last write. Blocks while another process holds it. Storage that no other process can
  // reach needs none (null); that is the default.
  [[nodiscard]] virtual base::Result<std::unique_ptr<StorageLock>> lock_storage() {
    return std::unique_ptr<StorageLock>();
  }
};

// The persistent vault of this platform: the keychain vault for the private link's service.
// `hint` is not used. Never fails today; the Result leaves room for platforms without a store.
[[nodiscard]] base::Result<std::shared_ptr<VaultBackend>> platform_vault(
    std::optional<std::string_view> hint = std::nullopt);

}  // namespace quillmere::private_link

#pragma once
// The vault over the keychain: each item is a generic-password item of the user's keychain
// under the vault's service, with the item name as its account, accessible after first unlock
// and on this device only. Reads never prompt: an item that would need a prompt fails instead.
//
// Holds no lock and no state but the service; every call is one synchronous keychain call on
// the caller's thread. All keychain vaults share the lock key "apple-keychain", so every device
// store over the keychain in one process shares one store lock, whatever its service; across
// processes they share the keychain store's lock file (lock_storage).
//
// Error codes (the status is the keychain's, as a signed decimal number):
//   "keychain_cfstring_failed"       the service or account is not UTF-8 text
//   "keychain_cfdict_failed"         a query or attribute dictionary could not be made
//   "keychain_cfdata_failed"         (set) the bytes could not be made into a data object
//   "keychain_read_null"             (get) the keychain returned something that is not data
//   "keychain_read_failed:{s}"       (get) the search failed other than with "not found"
//   "keychain_write_failed:{s}"      (set) the add failed other than with "duplicate item"
//   "keychain_update_failed:{s}"     (set) the update of the existing item failed
//   "keychain_delete_failed:{s}"     (remove) the delete failed other than with "not found"
//   "keychain_lock_failed:{s}"       (lock_storage) the store's lock file could not be held

#include <initializer_list>
#include <string>
#include <utility>

#include "platform/mac/keychain/cf.hpp"
#include "src/private_link/store/vault.hpp"

namespace quillmere::private_link {

inline constexpr std::string_view PRIVATE_LINK_KEYCHAIN_SERVICE = "cn.quillmere.private-link.v1";
inline constexpr std::string_view KEYCHAIN_BACKEND_NAME = "macos-keychain";
inline constexpr std::string_view KEYCHAIN_LOCK_KEY = "apple-keychain";

class AppleKeychainVault final : public VaultBackend {
 public:
  explicit AppleKeychainVault(std::string service) : service_(std::move(service)) {}

  base::Result<std::optional<base::Bytes>> get(std::string_view account) override {
    return get_item(account);
  }
  base::Status set(std::string_view account, base::ByteView bytes) override {
    return set_item(account, bytes);
  }
  base::Status remove(std::string_view account) override { return delete_item(account); }
  std::string_view backend_name() const override { return KEYCHAIN_BACKEND_NAME; }
  std::string lock_key() const override { return std::string(KEYCHAIN_LOCK_KEY); }
  // The user's keychain store lock, shared with every process of the user.
  base::Result<std::unique_ptr<StorageLock>> lock_storage() override;

  const std::string& service() const { return service_; }

  [[nodiscard]] base::Result<std::optional<base::Bytes>> get_item(std::string_view account) const;
  [[nodiscard]] base::Status set_item(std::string_view account, base::ByteView bytes) const;
  [[nodiscard]] base::Status delete_item(std::string_view account) const;

 private:
  std::string service_;
};

// An immutable dictionary of 2 to 6 pairs; "keychain_cfdict_failed" for another count or when
// the dictionary cannot be made.
[[nodiscard]] base::Result<mac::cf::Dictionary> cf_dict(
    std::initializer_list<mac::cf::Dictionary::Pair> pairs);

}  // namespace quillmere::private_link

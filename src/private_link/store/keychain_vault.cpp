/*
 * Stores vault items as generic passwords in the user's keychain and provides the lock that keeps
 * other processes out. Each item call turns service and account into keychain strings, builds a
 * dictionary, makes the request and maps the returned status to a value or an error code. The item
 * calls take no lock themselves; a caller that reads and then writes must hold the result of
 * lock_storage meanwhile.
 */
#include "src/private_link/store/keychain_vault.hpp"

#include <vector>

#include "platform/mac/keychain/attributes.hpp"
#include "platform/mac/keychain/item_store.hpp"
#include "platform/mac/keychain/store_lock.hpp"
#include "src/private_link/errors.hpp"

namespace quillmere::private_link {
namespace {

namespace cf = mac::cf;
namespace kc = mac::keychain;

// "{prefix}:{status}", the status as a signed decimal number.
base::Error status_error(std::string_view prefix, kc::OSStatus status) {
  // A status of -50 with the prefix "keychain_read_failed" gives "keychain_read_failed:-50".
  return base::Error{std::string(prefix) + ":" + std::to_string(status), {}};
}

// The two strings that identify an item, made once per call and shared by the dictionaries that
// call builds.
struct ItemNames {
  cf::String service;
  cf::String account;
};

base::Result<ItemNames> item_names(const std::string& service, std::string_view account) {
  auto service_ref = cf::string_create_with_bytes(service);
  auto account_ref = cf::string_create_with_bytes(account);
  if (!service_ref || !account_ref) {
    return base::fail(errors::kKeychainCfstringFailed);
  }
  return ItemNames{std::move(*service_ref), std::move(*account_ref)};
}

// class, service and account: the key of one generic-password item.
base::Result<cf::Dictionary> item_query(const ItemNames& names) {
  return cf_dict({{kc::SEC_CLASS, kc::SEC_CLASS_GENERIC_PASSWORD},
                  {kc::SEC_ATTR_SERVICE, names.service},
                  {kc::SEC_ATTR_ACCOUNT, names.account}});
}

// Carries the keychain's lock behind the general StorageLock interface; the lock is held for as
// long as this object exists.
class KeychainStorageLock final : public StorageLock {
 public:
  explicit KeychainStorageLock(kc::StoreLock lock) : lock_(std::move(lock)) {}

 private:
  kc::StoreLock lock_;
};

}  // namespace

// Failing to find the user's store and failing to lock it give the same prefix, so only the status
// number tells them apart.
base::Result<std::unique_ptr<StorageLock>> AppleKeychainVault::lock_storage() {
  auto store = kc::ItemStore::for_user();
  if (!store) {
    return base::fail(status_error("keychain_lock_failed", store.error()));
  }
  auto lock = kc::StoreLock::acquire(*store);
  if (!lock) {
    return base::fail(status_error("keychain_lock_failed", lock.error()));
  }
  return std::make_unique<KeychainStorageLock>(std::move(*lock));
}

base::Result<cf::Dictionary> cf_dict(std::initializer_list<cf::Dictionary::Pair> pairs) {
  // The callers here use the whole range: six pairs for a read, five for an add, three for an item
  // key and two for the changes of an update.
  if (pairs.size() < 2 || pairs.size() > 6) {
    return base::fail(errors::kKeychainCfdictFailed);
  }
  auto dict = cf::dictionary_create(std::vector<cf::Dictionary::Pair>(pairs));
  if (!dict) {
    return base::fail(errors::kKeychainCfdictFailed);
  }
  return std::move(*dict);
}

// Returns an empty optional for a missing item and an error for a failed search, so callers can
// tell "nothing stored" from "could not look".
base::Result<std::optional<base::Bytes>> AppleKeychainVault::get_item(
    std::string_view account) const {
  auto names = item_names(service_, account);
  if (!names) {
    return base::fail(names.error());
  }
  // Asks for the data of a single match. The last pair makes an item that needs user interaction
  // fail at once, so the calling thread does not wait on a prompt while it holds the store locks.
  auto query = cf_dict({{kc::SEC_CLASS, kc::SEC_CLASS_GENERIC_PASSWORD},
                        {kc::SEC_ATTR_SERVICE, names->service},
                        {kc::SEC_ATTR_ACCOUNT, names->account},
                        {kc::SEC_RETURN_DATA, cf::BOOLEAN_TRUE},
                        {kc::SEC_MATCH_LIMIT, kc::SEC_MATCH_LIMIT_ONE},
                        {kc::SEC_USE_AUTHENTICATION_UI, kc::SEC_USE_AUTHENTICATION_UI_FAIL}});
  if (!query) {
    return base::fail(query.error());
  }
  std::optional<cf::Value> result;
  const kc::OSStatus status = kc::item_copy_matching(*query, &result);
  if (status == kc::STATUS_ITEM_NOT_FOUND) {
    return std::optional<base::Bytes>{};
  }
  if (status != kc::STATUS_SUCCESS) {
    return base::fail(status_error("keychain_read_failed", status));
  }
  // Success without a value is treated like a missing item, which also protects the dereference
  // below.
  if (!result) {
    return std::optional<base::Bytes>{};
  }
  auto* data = std::get_if<cf::Data>(&*result);
  if (data == nullptr) {
    return base::fail(errors::kKeychainReadNull);
  }
  // An empty item is empty bytes, not a missing item.
  return std::optional<base::Bytes>(std::move(data->bytes));
}

// Tries to add first and updates only when the keychain reports a duplicate, so no separate lookup
// is needed to learn whether the item exists.
base::Status AppleKeychainVault::set_item(std::string_view account, base::ByteView bytes) const {
  auto names = item_names(service_, account);
  if (!names) {
    return base::fail(names.error());
  }
  auto data = cf::data_create(bytes);
  if (!data) {
    return base::fail(errors::kKeychainCfdataFailed);
  }
  // The data is copied into this dictionary, not moved, because the update path below needs it
  // again.
  auto add = cf_dict(
      {{kc::SEC_CLASS, kc::SEC_CLASS_GENERIC_PASSWORD},
       {kc::SEC_ATTR_SERVICE, names->service},
       {kc::SEC_ATTR_ACCOUNT, names->account},
       {kc::SEC_ATTR_ACCESSIBLE, kc::SEC_ATTR_ACCESSIBLE_AFTER_FIRST_UNLOCK_THIS_DEVICE_ONLY},
       {kc::SEC_VALUE_DATA, *data}});
  if (!add) {
    return base::fail(add.error());
  }
  const kc::OSStatus added = kc::item_add(*add, nullptr);
  if (added == kc::STATUS_SUCCESS) {
    return {};
  }
  if (added != kc::STATUS_DUPLICATE_ITEM) {
    return base::fail(status_error("keychain_write_failed", added));
  }
  // The item exists: replace its data, and its accessibility, which an earlier version may
  // have set otherwise.
  auto query = item_query(*names);
  if (!query) {
    return base::fail(query.error());
  }
  // The query names the item by class, service and account alone, and the new values go in this
  // second dictionary. An item stored with another accessibility is therefore still found, and is
  // brought to the current setting.
  auto changes = cf_dict(
      {{kc::SEC_ATTR_ACCESSIBLE, kc::SEC_ATTR_ACCESSIBLE_AFTER_FIRST_UNLOCK_THIS_DEVICE_ONLY},
       {kc::SEC_VALUE_DATA, std::move(*data)}});
  if (!changes) {
    return base::fail(changes.error());
  }
  const kc::OSStatus updated = kc::item_update(*query, *changes);
  if (updated != kc::STATUS_SUCCESS) {
    return base::fail(status_error("keychain_update_failed", updated));
  }
  return {};
}

base::Status AppleKeychainVault::delete_item(std::string_view account) const {
  auto names = item_names(service_, account);
  if (!names) {
    return base::fail(names.error());
  }
  auto query = item_query(*names);
  if (!query) {
    return base::fail(query.error());
  }
  const kc::OSStatus status = kc::item_delete(*query);
  // An item that is already absent counts as deleted. Removal can thus be repeated, and a full
  // revoke passes over items that were never written.
  if (status != kc::STATUS_SUCCESS && status != kc::STATUS_ITEM_NOT_FOUND) {
    return base::fail(status_error("keychain_delete_failed", status));
  }
  return {};
}

}  // namespace quillmere::private_link

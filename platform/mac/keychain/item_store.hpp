#pragma once
// The per-user keychain item store and the item calls over it (copy matching, add, update,
// delete), answering with the platform's status codes.
//
// The store is one SQLite file, "login.keychain-db", in a directory of mode 0700 owned by the
// user: $QUILLMERE_KEYCHAIN_DIR when that is set (the directory itself is made when missing),
// else "{home}/Library/Keychains" with the home directory of the real user id's password entry
// (the environment's HOME is not consulted). The application and the helper programs share it.
// Items are not encrypted at rest: the file's permissions are what protects them.
//
// Every call opens its own connection, so any thread may call at any time; calls block for
// the database (up to BUSY_TIMEOUT_MS when another process is writing). A caller whose change
// spans several calls holds a StoreLock (store_lock.hpp) across them.
//
//   auto store = ItemStore::for_user();
//   std::optional<cf::Value> found;
//   OSStatus s = store->copy_matching(query, &found);

#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "platform/mac/keychain/attributes.hpp"
#include "platform/mac/keychain/cf.hpp"
#include "platform/mac/keychain/status.hpp"

namespace mac::keychain {

inline constexpr const char* KEYCHAIN_DIR_ENV = "QUILLMERE_KEYCHAIN_DIR";
inline constexpr const char* KEYCHAIN_FILE_NAME = "login.keychain-db";
// The store path, directory and file name together, must be shorter than this.
inline constexpr std::size_t MAX_KEYCHAIN_PATH = 1024;

class ItemStore {
 public:
  // The store in the absolute `directory`, made with mode 0700 if it is missing.
  static ItemStore in_directory(std::string directory);

  // The user's store (see above). Fails with STATUS_NO_SUCH_KEYCHAIN when there is no password
  // entry or the path would reach MAX_KEYCHAIN_PATH bytes.
  [[nodiscard]] static tl::expected<ItemStore, OSStatus> for_user();

  const std::string& directory() const { return directory_; }
  // How many trailing components of the directory may be made when missing.
  std::size_t create_count() const { return create_count_; }
  std::string file_path() const { return directory_ + "/" + KEYCHAIN_FILE_NAME; }

  // The first item matching the query's class (required), service, account and accessibility.
  // With SEC_RETURN_DATA true, `*result` receives its data; otherwise it is left empty.
  // STATUS_ITEM_NOT_FOUND when nothing matches.
  OSStatus copy_matching(const cf::Dictionary& query, std::optional<cf::Value>* result) const;

  // Adds an item with the class (required), service and account ("" when absent), data (empty
  // when absent) and accessibility (when-unlocked when absent). STATUS_DUPLICATE_ITEM when an
  // item of that class, service and account exists, checked and added in one transaction.
  // `result` is not supported and must be null (STATUS_PARAM otherwise).
  OSStatus add(const cf::Dictionary& attributes, std::optional<cf::Value>* result) const;

  // Sets the given service, account, accessibility and data on every matching item.
  // STATUS_ITEM_NOT_FOUND when nothing matches; STATUS_DUPLICATE_ITEM when a changed key would
  // collide with another item.
  OSStatus update(const cf::Dictionary& query, const cf::Dictionary& attributes) const;

  // Deletes every matching item; STATUS_ITEM_NOT_FOUND when nothing matches.
  OSStatus remove(const cf::Dictionary& query) const;

 private:
  ItemStore(std::string directory, std::size_t create_count)
      : directory_(std::move(directory)), create_count_(create_count) {}

  std::string directory_;
  // How many trailing components of the directory may be made when missing.
  std::size_t create_count_;
};

// The item calls on the user's store, shaped like the platform's: a store that cannot be
// resolved answers its status.
OSStatus item_copy_matching(const cf::Dictionary& query, std::optional<cf::Value>* result);
OSStatus item_add(const cf::Dictionary& attributes, std::optional<cf::Value>* result);
OSStatus item_update(const cf::Dictionary& query, const cf::Dictionary& attributes);
OSStatus item_delete(const cf::Dictionary& query);

namespace testing {

enum class Operation : std::uint8_t { copy_matching, add, update, remove };

// Every later call of `operation`, on any store in this process, answers `status` without
// touching the store, until reset().
void force_status(Operation operation, OSStatus status);
// A locked keychain: every item call answers STATUS_INTERACTION_NOT_ALLOWED (the store never
// prompts). Forced statuses take precedence.
void set_locked(bool locked);
void reset();

}  // namespace testing

}  // namespace mac::keychain

#include "platform/mac/keychain/item_store.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/mac/keychain/internal/database.hpp"
#include "platform/mac/keychain/internal/request.hpp"
#include "platform/mac/keychain/internal/test_hooks.hpp"

namespace mac::keychain {
namespace {

using internal::Database;
using internal::hooked_status;
using internal::ItemRequest;
using internal::Statement;

// The selection shared by every call: class, then the optional service, account and
// accessibility, bound to parameters 1 to 4.
constexpr std::string_view MATCH_SQL =
    " class = ?1 AND (?2 IS NULL OR service = ?2) AND (?3 IS NULL OR account = ?3)"
    " AND (?4 IS NULL OR accessible = ?4)";

void bind_match(Statement& stmt, const ItemRequest& req) {
  stmt.bind_optional_text(1, req.item_class);
  stmt.bind_optional_text(2, req.service);
  stmt.bind_optional_text(3, req.account);
  stmt.bind_optional_text(4, req.accessible);
}

// Reads a query dictionary; the class is required.
OSStatus read_query(const cf::Dictionary& dict, std::uint32_t allowed, ItemRequest& out) {
  const OSStatus s = internal::read_request(dict, allowed, out);
  if (s != STATUS_SUCCESS) {
    return s;
  }
  return out.item_class ? STATUS_SUCCESS : STATUS_PARAM;
}

constexpr std::uint32_t MATCH_KEYS = internal::KEY_CLASS | internal::KEY_SERVICE |
                                     internal::KEY_ACCOUNT | internal::KEY_ACCESSIBLE |
                                     internal::KEY_USE_AUTHENTICATION_UI;

std::int64_t now_seconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

ItemStore ItemStore::in_directory(std::string directory) {
  return ItemStore(std::move(directory), 1);
}

tl::expected<ItemStore, OSStatus> ItemStore::for_user() {
  const char* override_dir = std::getenv(KEYCHAIN_DIR_ENV);
  std::string directory;
  std::size_t create_count = 1;
  if (override_dir != nullptr && *override_dir != '\0') {
    directory = override_dir;
  } else {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
      return tl::unexpected(STATUS_NO_SUCH_KEYCHAIN);
    }
    directory = std::string(found->pw_dir) + "/Library/Keychains";
    create_count = 2;
  }
  ItemStore store(std::move(directory), create_count);
  if (store.file_path().size() >= MAX_KEYCHAIN_PATH) {
    return tl::unexpected(STATUS_NO_SUCH_KEYCHAIN);
  }
  return store;
}

OSStatus ItemStore::copy_matching(const cf::Dictionary& query,
                                  std::optional<cf::Value>* result) const {
  if (auto s = hooked_status(testing::Operation::copy_matching)) {
    return *s;
  }
  ItemRequest req;
  const OSStatus parsed =
      read_query(query, MATCH_KEYS | internal::KEY_RETURN_DATA | internal::KEY_MATCH_LIMIT, req);
  if (parsed != STATUS_SUCCESS) {
    return parsed;
  }
  if (req.return_data && result == nullptr) {
    return STATUS_PARAM;
  }
  return internal::with_database(
      directory_, create_count_, KEYCHAIN_FILE_NAME, false, [&](Database& db) -> OSStatus {
        auto stmt = db.prepare(std::string("SELECT data FROM items WHERE") +
                               std::string(MATCH_SQL) + " ORDER BY id LIMIT 1");
        if (!stmt) {
          return stmt.error();
        }
        bind_match(*stmt, req);
        auto row = stmt->step();
        if (!row) {
          return row.error();
        }
        if (!*row) {
          return STATUS_ITEM_NOT_FOUND;
        }
        if (req.return_data) {
          *result = cf::Data{stmt->column_blob(0)};
        }
        return STATUS_SUCCESS;
      });
}

OSStatus ItemStore::add(const cf::Dictionary& attributes, std::optional<cf::Value>* result) const {
  if (auto s = hooked_status(testing::Operation::add)) {
    return *s;
  }
  ItemRequest req;
  const OSStatus parsed =
      read_query(attributes,
                 internal::KEY_CLASS | internal::KEY_SERVICE | internal::KEY_ACCOUNT |
                     internal::KEY_ACCESSIBLE | internal::KEY_VALUE_DATA,
                 req);
  if (parsed != STATUS_SUCCESS) {
    return parsed;
  }
  if (result != nullptr) {
    return STATUS_PARAM;
  }
  return internal::with_database(
      directory_, create_count_, KEYCHAIN_FILE_NAME, true, [&](Database& db) -> OSStatus {
        auto stmt = db.prepare(
            "INSERT INTO items (class, service, account, data, accessible, created_at, modified_at)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)");
        if (!stmt) {
          return stmt.error();
        }
        stmt->bind_text(1, *req.item_class);
        stmt->bind_text(2, req.service.value_or(""));
        stmt->bind_text(3, req.account.value_or(""));
        stmt->bind_blob(4, req.data.value_or(base::Bytes{}));
        stmt->bind_text(5, req.accessible.value_or(SEC_ATTR_ACCESSIBLE_WHEN_UNLOCKED.utf8));
        stmt->bind_int(6, now_seconds());
        auto done = stmt->step();
        // The unique key turns a racing second add into STATUS_DUPLICATE_ITEM.
        return done ? STATUS_SUCCESS : done.error();
      });
}

OSStatus ItemStore::update(const cf::Dictionary& query, const cf::Dictionary& attributes) const {
  if (auto s = hooked_status(testing::Operation::update)) {
    return *s;
  }
  ItemRequest match;
  ItemRequest change;
  OSStatus parsed = read_query(query, MATCH_KEYS, match);
  if (parsed == STATUS_SUCCESS) {
    parsed = internal::read_request(attributes,
                                    internal::KEY_SERVICE | internal::KEY_ACCOUNT |
                                        internal::KEY_ACCESSIBLE | internal::KEY_VALUE_DATA,
                                    change);
  }
  if (parsed != STATUS_SUCCESS) {
    return parsed;
  }
  return internal::with_database(
      directory_, create_count_, KEYCHAIN_FILE_NAME, true, [&](Database& db) -> OSStatus {
        auto stmt = db.prepare(
            std::string("UPDATE items SET service = coalesce(?5, service),"
                        " account = coalesce(?6, account), accessible = coalesce(?7, accessible),"
                        " data = CASE WHEN ?8 THEN ?9 ELSE data END, modified_at = ?10 WHERE") +
            std::string(MATCH_SQL));
        if (!stmt) {
          return stmt.error();
        }
        bind_match(*stmt, match);
        stmt->bind_optional_text(5, change.service);
        stmt->bind_optional_text(6, change.account);
        stmt->bind_optional_text(7, change.accessible);
        stmt->bind_int(8, change.data ? 1 : 0);
        stmt->bind_blob(9, change.data.value_or(base::Bytes{}));
        stmt->bind_int(10, now_seconds());
        auto done = stmt->step();
        if (!done) {
          return done.error();
        }
        return db.changes() == 0 ? STATUS_ITEM_NOT_FOUND : STATUS_SUCCESS;
      });
}

OSStatus ItemStore::remove(const cf::Dictionary& query) const {
  if (auto s = hooked_status(testing::Operation::remove)) {
    return *s;
  }
  ItemRequest match;
  if (const OSStatus parsed = read_query(query, MATCH_KEYS, match); parsed != STATUS_SUCCESS) {
    return parsed;
  }
  return internal::with_database(
      directory_, create_count_, KEYCHAIN_FILE_NAME, true, [&](Database& db) -> OSStatus {
        auto stmt = db.prepare(std::string("DELETE FROM items WHERE") + std::string(MATCH_SQL));
        if (!stmt) {
          return stmt.error();
        }
        bind_match(*stmt, match);
        auto done = stmt->step();
        if (!done) {
          return done.error();
        }
        return db.changes() == 0 ? STATUS_ITEM_NOT_FOUND : STATUS_SUCCESS;
      });
}

OSStatus item_copy_matching(const cf::Dictionary& query, std::optional<cf::Value>* result) {
  auto store = ItemStore::for_user();
  return store ? store->copy_matching(query, result) : store.error();
}

OSStatus item_add(const cf::Dictionary& attributes, std::optional<cf::Value>* result) {
  auto store = ItemStore::for_user();
  return store ? store->add(attributes, result) : store.error();
}

OSStatus item_update(const cf::Dictionary& query, const cf::Dictionary& attributes) {
  auto store = ItemStore::for_user();
  return store ? store->update(query, attributes) : store.error();
}

OSStatus item_delete(const cf::Dictionary& query) {
  auto store = ItemStore::for_user();
  return store ? store->remove(query) : store.error();
}

}  // namespace mac::keychain

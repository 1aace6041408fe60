#include "platform/mac/keychain/file_keychain.hpp"

#include <ctime>

#include "platform/base/utf8.hpp"
#include "platform/mac/keychain/attributes.hpp"
#include "platform/mac/keychain/internal/database.hpp"
#include "platform/mac/keychain/internal/test_hooks.hpp"

namespace mac::keychain {
namespace {

using internal::Database;
using internal::hooked_status;
using internal::Statement;
using internal::with_database;
using Op = testing::Operation;

// Item calls address an existing keychain: no directory is made.
constexpr std::size_t NO_CREATE = 0;

// The item with this id, or STATUS_INVALID_ITEM_REF.
OSStatus item_exists(Database& db, std::int64_t id) {
  auto stmt = db.prepare("SELECT 1 FROM items WHERE id = ?1");
  if (!stmt) {
    return stmt.error();
  }
  stmt->bind_int(1, id);
  auto row = stmt->step();
  if (!row) {
    return row.error();
  }
  return *row ? STATUS_SUCCESS : STATUS_INVALID_ITEM_REF;
}

OSStatus insert_access(Database& db, std::int64_t item_id, const Access& access) {
  auto row = db.prepare("INSERT INTO access (item_id, description) VALUES (?1, ?2)");
  if (!row) {
    return row.error();
  }
  row->bind_int(1, item_id);
  row->bind_text(2, access.description);
  if (auto done = row->step(); !done) {
    return done.error();
  }
  for (const AclEntry& entry : access.entries) {
    auto e = db.prepare(
        "INSERT INTO access_entries (item_id, authorization, description, prompt_selector)"
        " VALUES (?1, ?2, ?3, ?4) RETURNING id");
    if (!e) {
      return e.error();
    }
    e->bind_int(1, item_id);
    e->bind_text(2, entry.authorization);
    e->bind_text(3, entry.description);
    e->bind_int(4, entry.prompt_selector);
    auto id = e->step();
    if (!id || !*id) {
      return id ? STATUS_IO : id.error();
    }
    const std::int64_t entry_id = e->column_int(0);
    if (auto done = e->step(); !done) {
      return done.error();
    }
    for (std::size_t i = 0; i < entry.applications.size(); ++i) {
      auto app = db.prepare(
          "INSERT INTO trusted_applications (entry_id, position, requirement) VALUES (?1, ?2, ?3)");
      if (!app) {
        return app.error();
      }
      app->bind_int(1, entry_id);
      app->bind_int(2, static_cast<std::int64_t>(i));
      app->bind_blob(3, entry.applications[i].requirement);
      if (auto done = app->step(); !done) {
        return done.error();
      }
    }
  }
  return STATUS_SUCCESS;
}

OSStatus read_access(Database& db, std::int64_t item_id, Access& out) {
  auto head = db.prepare("SELECT description FROM access WHERE item_id = ?1");
  if (!head) {
    return head.error();
  }
  head->bind_int(1, item_id);
  auto found = head->step();
  if (!found) {
    return found.error();
  }
  if (!*found) {
    return STATUS_SUCCESS;  // added through the item calls: no entries
  }
  out.description = head->column_text(0);
  auto entries = db.prepare(
      "SELECT e.id, e.authorization, e.description, e.prompt_selector, a.requirement"
      " FROM access_entries e LEFT JOIN trusted_applications a ON a.entry_id = e.id"
      " WHERE e.item_id = ?1 ORDER BY e.id, a.position");
  if (!entries) {
    return entries.error();
  }
  entries->bind_int(1, item_id);
  std::int64_t current = -1;
  for (;;) {
    auto row = entries->step();
    if (!row) {
      return row.error();
    }
    if (!*row) {
      return STATUS_SUCCESS;
    }
    if (entries->column_int(0) != current) {
      current = entries->column_int(0);
      out.entries.push_back(AclEntry{entries->column_text(1),
                                     {},
                                     entries->column_text(2),
                                     static_cast<std::uint16_t>(entries->column_int(3))});
    }
    if (!entries->is_null(4)) {
      out.entries.back().applications.push_back(TrustedApplication{entries->column_blob(4)});
    }
  }
}

}  // namespace

// Runs one writing statement on the item (its id is parameter 1); STATUS_INVALID_ITEM_REF when
// no row changed.
template <class Bind>
OSStatus KeychainItem::change_item(const Keychain& keychain, std::int64_t id, const char* sql,
                                   Bind&& bind) {
  return with_database(keychain.directory_, NO_CREATE, keychain.file_name_, true,
                       [&](Database& db) -> OSStatus {
                         auto stmt = db.prepare(sql);
                         if (!stmt) {
                           return stmt.error();
                         }
                         stmt->bind_int(1, id);
                         bind(*stmt);
                         auto done = stmt->step();
                         if (!done) {
                           return done.error();
                         }
                         return db.changes() == 0 ? STATUS_INVALID_ITEM_REF : STATUS_SUCCESS;
                       });
}

Access Access::create(std::string description, std::vector<TrustedApplication> applications) {
  Access access;
  access.entries.push_back(
      AclEntry{std::string(AUTHORIZATION_DECRYPT), std::move(applications), description, 0});
  access.description = std::move(description);
  return access;
}

std::vector<AclEntry*> Access::entries_for(std::string_view authorization) {
  std::vector<AclEntry*> out;
  for (AclEntry& entry : entries) {
    if (entry.authorization == authorization) {
      out.push_back(&entry);
    }
  }
  return out;
}

std::vector<const AclEntry*> Access::entries_for(std::string_view authorization) const {
  std::vector<const AclEntry*> out;
  for (const AclEntry& entry : entries) {
    if (entry.authorization == authorization) {
      out.push_back(&entry);
    }
  }
  return out;
}

tl::expected<Keychain, OSStatus> Keychain::open(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (path.empty() || path.front() != '/' || slash + 1 == path.size()) {
    return tl::unexpected(STATUS_NO_SUCH_KEYCHAIN);
  }
  Keychain keychain(std::string(path.substr(0, slash == 0 ? 1 : slash)),
                    std::string(path.substr(slash + 1)));
  // Make the file now, so that a missing directory shows at once.
  const OSStatus s = with_database(keychain.directory_, NO_CREATE, keychain.file_name_, false,
                                   [](Database&) { return STATUS_SUCCESS; });
  if (s != STATUS_SUCCESS) {
    return tl::unexpected(s);
  }
  return keychain;
}

tl::expected<KeychainItem, OSStatus> Keychain::find_generic_password(
    std::string_view service, std::string_view account) const {
  if (auto s = hooked_status(Op::copy_matching)) {
    return tl::unexpected(*s);
  }
  if (!base::is_valid_utf8(service) || !base::is_valid_utf8(account)) {
    return tl::unexpected(STATUS_PARAM);
  }
  std::int64_t id = 0;
  const OSStatus s =
      with_database(directory_, NO_CREATE, file_name_, false, [&](Database& db) -> OSStatus {
        auto stmt =
            db.prepare("SELECT id FROM items WHERE class = ?1 AND service = ?2 AND account = ?3");
        if (!stmt) {
          return stmt.error();
        }
        stmt->bind_text(1, SEC_CLASS_GENERIC_PASSWORD.utf8);
        stmt->bind_text(2, service);
        stmt->bind_text(3, account);
        auto row = stmt->step();
        if (!row) {
          return row.error();
        }
        if (!*row) {
          return STATUS_ITEM_NOT_FOUND;
        }
        id = stmt->column_int(0);
        return STATUS_SUCCESS;
      });
  if (s != STATUS_SUCCESS) {
    return tl::unexpected(s);
  }
  return KeychainItem(*this, id);
}

OSStatus Keychain::create_generic_password(std::string_view service, std::string_view account,
                                           base::ByteView data, const Access& access) const {
  if (auto s = hooked_status(Op::add)) {
    return *s;
  }
  if (!base::is_valid_utf8(service) || !base::is_valid_utf8(account)) {
    return STATUS_PARAM;
  }
  return with_database(directory_, NO_CREATE, file_name_, true, [&](Database& db) -> OSStatus {
    auto stmt = db.prepare(
        "INSERT INTO items (class, service, account, data, accessible, created_at, modified_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) RETURNING id");
    if (!stmt) {
      return stmt.error();
    }
    stmt->bind_text(1, SEC_CLASS_GENERIC_PASSWORD.utf8);
    stmt->bind_text(2, service);
    stmt->bind_text(3, account);
    stmt->bind_blob(4, data);
    stmt->bind_text(5, SEC_ATTR_ACCESSIBLE_WHEN_UNLOCKED.utf8);
    stmt->bind_int(6, static_cast<std::int64_t>(std::time(nullptr)));
    auto row = stmt->step();
    if (!row || !*row) {
      return row ? STATUS_IO : row.error();
    }
    const std::int64_t id = stmt->column_int(0);
    if (auto done = stmt->step(); !done) {
      return done.error();
    }
    return insert_access(db, id, access);
  });
}

tl::expected<Access, OSStatus> KeychainItem::copy_access() const {
  Access access;
  const OSStatus s = with_database(
      keychain_.directory_, NO_CREATE, keychain_.file_name_, false, [&](Database& db) -> OSStatus {
        const OSStatus exists = item_exists(db, id_);
        return exists != STATUS_SUCCESS ? exists : read_access(db, id_, access);
      });
  if (s != STATUS_SUCCESS) {
    return tl::unexpected(s);
  }
  return access;
}

tl::expected<base::Bytes, OSStatus> KeychainItem::copy_data() const {
  if (auto s = hooked_status(Op::copy_matching)) {
    return tl::unexpected(*s);
  }
  base::Bytes data;
  const OSStatus s = with_database(keychain_.directory_, NO_CREATE, keychain_.file_name_, false,
                                   [&](Database& db) -> OSStatus {
                                     auto stmt = db.prepare("SELECT data FROM items WHERE id = ?1");
                                     if (!stmt) {
                                       return stmt.error();
                                     }
                                     stmt->bind_int(1, id_);
                                     auto row = stmt->step();
                                     if (!row) {
                                       return row.error();
                                     }
                                     if (!*row) {
                                       return STATUS_INVALID_ITEM_REF;
                                     }
                                     data = stmt->column_blob(0);
                                     return STATUS_SUCCESS;
                                   });
  if (s != STATUS_SUCCESS) {
    return tl::unexpected(s);
  }
  return data;
}

OSStatus KeychainItem::modify_data(base::ByteView data) const {
  if (auto s = hooked_status(Op::update)) {
    return *s;
  }
  return change_item(keychain_, id_, "UPDATE items SET data = ?2, modified_at = ?3 WHERE id = ?1",
                     [&](Statement& stmt) {
                       stmt.bind_blob(2, data);
                       stmt.bind_int(3, static_cast<std::int64_t>(std::time(nullptr)));
                     });
}

OSStatus KeychainItem::remove() const {
  if (auto s = hooked_status(Op::remove)) {
    return *s;
  }
  return change_item(keychain_, id_, "DELETE FROM items WHERE id = ?1", [](Statement&) {});
}

}  // namespace mac::keychain

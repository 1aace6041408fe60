#include "platform/mac/keychain/internal/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/mac/keychain/internal/safe_directory.hpp"

namespace mac::keychain::internal {
namespace {

constexpr int SCHEMA_VERSION = 1;

// Generic-password items, keyed by class, service and account (compared byte for byte). The
// access tables carry the access objects of the file-keychain calls: an access with its
// description, its entries per authorisation (e.g. "decrypt") with a prompt selector, and each
// entry's ordered list of trusted applications by binary code requirement. An item added through
// the item calls has no access row.
constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE items (
  id INTEGER PRIMARY KEY,
  class TEXT NOT NULL,
  service TEXT NOT NULL,
  account TEXT NOT NULL,
  data BLOB NOT NULL,
  accessible TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  modified_at INTEGER NOT NULL,
  UNIQUE (class, service, account)
);
CREATE TABLE access (
  item_id INTEGER PRIMARY KEY REFERENCES items (id) ON DELETE CASCADE,
  description TEXT NOT NULL
);
CREATE TABLE access_entries (
  id INTEGER PRIMARY KEY,
  item_id INTEGER NOT NULL REFERENCES access (item_id) ON DELETE CASCADE,
  authorization TEXT NOT NULL,
  description TEXT NOT NULL,
  prompt_selector INTEGER NOT NULL
);
CREATE INDEX access_entries_by_item ON access_entries (item_id, authorization);
CREATE TABLE trusted_applications (
  entry_id INTEGER NOT NULL REFERENCES access_entries (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  requirement BLOB NOT NULL,
  PRIMARY KEY (entry_id, position)
);
PRAGMA user_version = 1;
)sql";

}  // namespace

OSStatus status_from_sqlite(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return STATUS_SUCCESS;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return STATUS_INVALID_KEYCHAIN;
    case SQLITE_CONSTRAINT:
      return STATUS_DUPLICATE_ITEM;
    default:
      return STATUS_IO;
  }
}

tl::expected<Database, OSStatus> Database::open(const std::string& directory,
                                                std::size_t create_count,
                                                const std::string& file_name) {
  auto dir = open_private_directory(directory, create_count);
  if (!dir) {
    return tl::unexpected(dir.error());
  }
  auto file = open_private_file(dir->get(), file_name);
  if (!file) {
    return tl::unexpected(file.error());
  }
  sqlite3* handle = nullptr;
  const std::string path = directory + "/" + file_name;
  const int rc =
      sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  Database db(handle);
  if (rc != SQLITE_OK) {
    return tl::unexpected(status_from_sqlite(rc));
  }
  // SQLite opened the path by name: make sure it is the file checked above. Nobody else can
  // swap it, since the directory is ours with mode 0700, but a rename of our own could.
  struct stat checked {};
  struct stat opened {};
  if (::fstat(file->get(), &checked) != 0 ||
      ::fstatat(dir->get(), file_name.c_str(), &opened, AT_SYMLINK_NOFOLLOW) != 0 ||
      checked.st_dev != opened.st_dev || checked.st_ino != opened.st_ino) {
    return tl::unexpected(STATUS_INVALID_KEYCHAIN);
  }
  sqlite3_busy_timeout(handle, BUSY_TIMEOUT_MS);
  sqlite3_extended_result_codes(handle, 1);
  if (const OSStatus s = db.exec("PRAGMA foreign_keys = ON"); s != STATUS_SUCCESS) {
    return tl::unexpected(s);
  }
  if (const OSStatus s = db.ensure_schema(); s != STATUS_SUCCESS) {
    return tl::unexpected(s);
  }
  return db;
}

Database::~Database() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
  }
}

OSStatus Database::ensure_schema() {
  auto read_version = [this]() -> tl::expected<std::int64_t, OSStatus> {
    auto stmt = prepare("PRAGMA user_version");
    if (!stmt) {
      return tl::unexpected(stmt.error());
    }
    auto row = stmt->step();
    if (!row) {
      return tl::unexpected(row.error());
    }
    return *row ? stmt->column_int(0) : 0;
  };
  auto version = read_version();
  if (!version) {
    return version.error();
  }
  if (*version == SCHEMA_VERSION) {
    return STATUS_SUCCESS;
  }
  if (*version != 0) {
    return STATUS_INVALID_KEYCHAIN;
  }
  // First use: another process may be creating the tables at the same moment.
  auto tx = WriteTransaction::begin(*this);
  if (!tx) {
    return tx.error();
  }
  version = read_version();
  if (!version) {
    return version.error();
  }
  if (*version == 0) {
    if (const OSStatus s = exec(SCHEMA_SQL); s != STATUS_SUCCESS) {
      return s;
    }
  }
  return tx->commit();
}

OSStatus Database::exec(const char* sql) {
  return status_from_sqlite(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

tl::expected<Statement, OSStatus> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return tl::unexpected(status_from_sqlite(rc));
  }
  return Statement(stmt);
}

int Database::changes() const {
  return sqlite3_changes(db_);
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

void Statement::bind_text(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void Statement::bind_blob(int index, base::ByteView bytes) {
  // A zero-length blob must still be a blob, not NULL: give SQLite a non-null pointer.
  static const std::uint8_t empty = 0;
  const void* data = bytes.empty() ? &empty : bytes.data();
  sqlite3_bind_blob(stmt_, index, data, static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

void Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  if (text) {
    bind_text(index, *text);
  } else {
    sqlite3_bind_null(stmt_, index);
  }
}

void Statement::bind_int(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
}

tl::expected<bool, OSStatus> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  return tl::unexpected(status_from_sqlite(rc));
}

base::Bytes Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) {
    return {};
  }
  return base::Bytes(data, data + size);
}

std::string Statement::column_text(int column) const {
  const auto bytes = column_blob(column);
  return std::string(bytes.begin(), bytes.end());
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

tl::expected<WriteTransaction, OSStatus> WriteTransaction::begin(Database& db) {
  if (const OSStatus s = db.exec("BEGIN IMMEDIATE"); s != STATUS_SUCCESS) {
    return tl::unexpected(s);
  }
  return WriteTransaction(&db);
}

WriteTransaction::~WriteTransaction() {
  if (db_ != nullptr) {
    (void)db_->exec("ROLLBACK");
  }
}

OSStatus WriteTransaction::commit() {
  Database* db = db_;
  db_ = nullptr;
  const OSStatus s = db->exec("COMMIT");
  if (s != STATUS_SUCCESS) {
    (void)db->exec("ROLLBACK");
  }
  return s;
}

}  // namespace mac::keychain::internal

#pragma once
// The item database: one SQLite file per user. A connection lives for one operation, so any
// thread and any process may use the store at once; SQLite's file locks plus BEGIN IMMEDIATE
// make each operation's read-then-write atomic across processes.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/base/bytes.hpp"
#include "platform/mac/keychain/status.hpp"

namespace mac::keychain::internal {

// How long a connection waits for another writer before the operation fails with STATUS_IO.
inline constexpr int BUSY_TIMEOUT_MS = 10'000;

class Statement;

class Database {
 public:
  // Opens the database `file_name` in `directory` (see open_private_directory for the checks
  // and for `create_count`), creating it and its tables when missing.
  [[nodiscard]] static tl::expected<Database, OSStatus> open(const std::string& directory,
                                                             std::size_t create_count,
                                                             const std::string& file_name);

  Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs SQL without parameters or results.
  [[nodiscard]] OSStatus exec(const char* sql);
  [[nodiscard]] tl::expected<Statement, OSStatus> prepare(std::string_view sql);
  // Rows changed by the last statement.
  int changes() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  [[nodiscard]] OSStatus ensure_schema();
  sqlite3* db_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQLite.
  void bind_text(int index, std::string_view text);
  void bind_blob(int index, base::ByteView bytes);
  // Binds the text, or NULL when absent.
  void bind_optional_text(int index, const std::optional<std::string>& text);
  void bind_int(int index, std::int64_t value);
  // Steps once: true with a row, false when done; STATUS_IO on failure.
  [[nodiscard]] tl::expected<bool, OSStatus> step();
  base::Bytes column_blob(int column) const;
  std::string column_text(int column) const;
  bool is_null(int column) const;
  std::int64_t column_int(int column) const;

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back when destroyed uncommitted.
class WriteTransaction {
 public:
  [[nodiscard]] static tl::expected<WriteTransaction, OSStatus> begin(Database& db);
  WriteTransaction(WriteTransaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();

  [[nodiscard]] OSStatus commit();

 private:
  explicit WriteTransaction(Database* db) : db_(db) {}
  Database* db_;
};

// Opens the database and runs `body(Database&)`, inside an immediate transaction for writers
// (committed when the body succeeds).
template <class Body>
OSStatus with_database(const std::string& directory, std::size_t create_count,
                       const std::string& file_name, bool write, Body&& body) {
  auto db = Database::open(directory, create_count, file_name);
  if (!db) {
    return db.error();
  }
  if (!write) {
    return body(*db);
  }
  auto tx = WriteTransaction::begin(*db);
  if (!tx) {
    return tx.error();
  }
  const OSStatus s = body(*db);
  if (s != STATUS_SUCCESS) {
    return s;
  }
  return tx->commit();
}

// Maps an SQLite result code to the keychain's.
OSStatus status_from_sqlite(int rc);

}  // namespace mac::keychain::internal

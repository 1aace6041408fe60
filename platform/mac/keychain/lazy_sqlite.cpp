// The item store's database library is opened by the first keychain access, not at process
// start (see platform/base/lazy_library.hpp).
#include <sqlite3.h>

#include "platform/base/lazy_library.hpp"

namespace {

constinit base::LazyLibrary sqlite(QM_SQLITE_SONAME);

}  // namespace

extern "C" {

int sqlite3_open_v2(const char* path, sqlite3** db, int flags, const char* vfs) {
  return QM_LAZY_CALL(sqlite, sqlite3_open_v2)(path, db, flags, vfs);
}
int sqlite3_close_v2(sqlite3* db) {
  return QM_LAZY_CALL(sqlite, sqlite3_close_v2)(db);
}
int sqlite3_busy_timeout(sqlite3* db, int ms) {
  return QM_LAZY_CALL(sqlite, sqlite3_busy_timeout)(db, ms);
}
int sqlite3_extended_result_codes(sqlite3* db, int on) {
  return QM_LAZY_CALL(sqlite, sqlite3_extended_result_codes)(db, on);
}
int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**),
                 void* context, char** error) {
  return QM_LAZY_CALL(sqlite, sqlite3_exec)(db, sql, callback, context, error);
}
int sqlite3_changes(sqlite3* db) {
  return QM_LAZY_CALL(sqlite, sqlite3_changes)(db);
}
int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** statement,
                       const char** tail) {
  return QM_LAZY_CALL(sqlite, sqlite3_prepare_v2)(db, sql, bytes, statement, tail);
}
int sqlite3_step(sqlite3_stmt* statement) {
  return QM_LAZY_CALL(sqlite, sqlite3_step)(statement);
}
int sqlite3_finalize(sqlite3_stmt* statement) {
  return QM_LAZY_CALL(sqlite, sqlite3_finalize)(statement);
}
int sqlite3_bind_blob(sqlite3_stmt* statement, int index, const void* data, int bytes,
                      void (*destructor)(void*)) {
  return QM_LAZY_CALL(sqlite, sqlite3_bind_blob)(statement, index, data, bytes, destructor);
}
int sqlite3_bind_text(sqlite3_stmt* statement, int index, const char* text, int bytes,
                      void (*destructor)(void*)) {
  return QM_LAZY_CALL(sqlite, sqlite3_bind_text)(statement, index, text, bytes, destructor);
}
int sqlite3_bind_int64(sqlite3_stmt* statement, int index, sqlite3_int64 value) {
  return QM_LAZY_CALL(sqlite, sqlite3_bind_int64)(statement, index, value);
}
int sqlite3_bind_null(sqlite3_stmt* statement, int index) {
  return QM_LAZY_CALL(sqlite, sqlite3_bind_null)(statement, index);
}
int sqlite3_column_type(sqlite3_stmt* statement, int column) {
  return QM_LAZY_CALL(sqlite, sqlite3_column_type)(statement, column);
}
const void* sqlite3_column_blob(sqlite3_stmt* statement, int column) {
  return QM_LAZY_CALL(sqlite, sqlite3_column_blob)(statement, column);
}
int sqlite3_column_bytes(sqlite3_stmt* statement, int column) {
  return QM_LAZY_CALL(sqlite, sqlite3_column_bytes)(statement, column);
}
sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* statement, int column) {
  return QM_LAZY_CALL(sqlite, sqlite3_column_int64)(statement, column);
}

}  // extern "C"

/*
 * Wraps a SQLite connection and its prepared statements in owning handles and turns failing result
 * codes into SqliteError. A Database opens the file and compiles one statement at a time; the
 * Statement is then bound, stepped row by row, read by column, and reset before it is bound again.
 * Each Statement borrows the raw connection to fetch error messages, so the Database must outlive
 * its use.
 */
#include "platform/sqlite.h"

#include <sqlite3.h>

#include "platform/files.h"
#include "platform/text.h"

namespace platform {
namespace {

// A view, not a C string: SQLite stops at a NUL byte, and whatever follows
// it is still text after the statement.
bool only_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::string describe(int code, std::string_view message) {
  return "sqlite error " + std::to_string(code) + " (" + sqlite3_errstr(code) +
         "): " + std::string(message);
}

}  // namespace

SqliteError::SqliteError(int code, const std::string& what)
    : std::runtime_error(describe(code, what)), code_(code) {}

SqliteError SqliteError::misuse(const std::string& what) {
  return SqliteError(SQLITE_MISUSE, what);
}

// The v2 close puts off freeing the connection until its last statement is finalized, so the two
// handles may be destroyed in either order.
void Database::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

Database::Database(const std::filesystem::path& path) {
  const std::string name = to_utf8(path);
  // SQLite takes a NUL-terminated UTF-8 name; anything else would open
  // some other file than the one asked for.
  if (name.find('\0') != std::string::npos) {
    throw SqliteError(SQLITE_CANTOPEN, "path holds a NUL character: " + name);
  }
  if (find_invalid_utf8(name)) {
    throw SqliteError(SQLITE_CANTOPEN, "path is not valid UTF-8: " + decode_utf8_lossy(name));
  }
  sqlite3* raw = nullptr;
  // NOMUTEX leaves the connection without a lock of its own: two threads must not use it or its
  // statements at once.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  db_.reset(raw);  // even a failed open allocates a handle that must be closed
  if (rc != SQLITE_OK) {
    // The handle is null only when SQLite could not allocate it, and then `rc` is all there is to
    // report.
    throw SqliteError(raw ? sqlite3_extended_errcode(raw) : rc,
                      (raw ? std::string(sqlite3_errmsg(raw)) : std::string()) + ": " + name);
  }
  // Later calls return codes such as 517 (SQLITE_BUSY_SNAPSHOT) instead of 5; the low byte still
  // holds the primary code.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  // Owned before the checks, so that every throw below finalizes it.
  Statement statement(db_.get(), raw);
  if (rc != SQLITE_OK) throw SqliteError(rc, sqlite3_errmsg(db_.get()));
  // Empty or comment-only text compiles without error to a null statement.
  if (raw == nullptr) throw SqliteError::misuse("no statement in: " + std::string(sql));
  // For "SELECT 1; SELECT 2" the rest is " SELECT 2", which is refused; a lone trailing space
  // passes, a trailing comment does not.
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!only_white_space(rest)) {
    throw SqliteError::misuse("more than one statement in: " + std::string(sql));
  }
  return statement;
}

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}

void Statement::fail(int code) const { throw SqliteError(code, sqlite3_errmsg(db_)); }

void Statement::expect_parameter_count(int expected) const {
  const int actual = sqlite3_bind_parameter_count(stmt_.get());
  if (actual != expected) {
    throw SqliteError(SQLITE_RANGE, "statement has " + std::to_string(actual) +
                                        " parameters, expected " + std::to_string(expected) + ": " +
                                        sqlite3_sql(stmt_.get()));
  }
}

void Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go before step().
  const int rc = sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) fail(rc);
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(rc);
}

void Statement::reset() {
  // After a failed step this returns that step's error again, though the statement is reset.
  // Bindings are kept.
  const int rc = sqlite3_reset(stmt_.get());
  if (rc != SQLITE_OK) fail(rc);
}

std::int64_t Statement::column_int64(int index) const {
  // Checked first because SQLite would convert silently, reading NULL or 'abc' as 0.
  if (sqlite3_column_type(stmt_.get(), index) != SQLITE_INTEGER) {
    throw SqliteError(SQLITE_MISMATCH, "column " + std::to_string(index) +
                                           " is not an integer: " + sqlite3_sql(stmt_.get()));
  }
  return sqlite3_column_int64(stmt_.get(), index);
}

std::string Statement::column_text(int index) const {
  // Ask for the bytes after the text, as the SQLite docs advise, so that the
  // length matches the pointer even for bodies with NUL bytes.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), index));
  const int size = sqlite3_column_bytes(stmt_.get(), index);
  // A NULL column gives a null pointer and so reads as an empty string.
  return text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

void Database::write_changed_pages() {
  // Writes dirty pages out in the middle of a transaction; it does not commit them.
  const int rc = sqlite3_db_cacheflush(db_.get());
  if (rc != SQLITE_OK) throw SqliteError(rc, sqlite3_errmsg(db_.get()));
}

void execute(Database& db, std::string_view sql) {
  Statement statement = db.prepare(sql);
  // An unbound parameter would silently run as NULL.
  statement.expect_parameter_count(0);
  while (statement.step()) {
  }
}

}  // namespace platform

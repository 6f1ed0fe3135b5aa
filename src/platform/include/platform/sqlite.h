// A thin RAII layer over libsqlite3: just what the spool needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

/// A failed SQLite call: SQLite's extended result code and its message. The
/// layer's own checks use the code that names what they found:
/// SQLITE_CANTOPEN for a path SQLite cannot take, SQLITE_RANGE for a wrong
/// parameter count, SQLITE_MISMATCH for a column that is not an integer, and
/// SQLITE_MISUSE (through misuse()) for everything else.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& what);

  /// A check of this layer's, or of its caller's, on what the database did
  /// failed, not a SQLite call: SQL that is not one statement, a statement
  /// that gave a row where none was expected or none where one was, a table
  /// without a column the caller needs. Its code is SQLITE_MISUSE.
  static SqliteError misuse(const std::string& what);

  int code() const noexcept { return code_; }

 private:
  int code_;
};

class Statement;

/// One connection, opened read-write, creating the file when missing, with
/// URI file names, no per-connection mutex, extended result codes and a busy
/// timeout of 5000 ms. Closed when released; a failure to close is ignored.
class Database {
 public:
  explicit Database(const std::filesystem::path& path);
  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  ~Database() = default;

  /// Prepares `sql`, which must hold exactly one statement: anything but
  /// white space after it is an error.
  Statement prepare(std::string_view sql);

  /// Writes the pages that the open write transaction has changed into the
  /// database file now, their journal first (sqlite3_db_cacheflush), rather
  /// than at COMMIT. Whatever needs room on the disk then fails here.
  void write_changed_pages();

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

/// A prepared statement, finalized when released.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept;
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement() = default;

  /// Throws unless the statement has exactly `expected` parameters.
  void expect_parameter_count(int expected) const;
  void bind_text(int index, std::string_view text);
  void bind_int64(int index, std::int64_t value);
  /// Runs one step: true when it produced a row, false when it is done.
  bool step();
  void reset();
  /// Column `index` of the current row, which must hold an integer.
  std::int64_t column_int64(int index) const;
  /// Column `index` of the current row as bytes (NULL gives empty text).
  std::string column_text(int index) const;

 private:
  [[noreturn]] void fail(int code) const;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

/// Runs `sql`, one statement with no parameters, stepping it to the end.
void execute(Database& db, std::string_view sql);

}  // namespace platform

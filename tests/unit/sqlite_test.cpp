// The SQLite layer's own checks: the suite relies on them to turn a typo in
// its SQL or an unexpected column type into a failure instead of a silent
// wrong answer.

#include "platform/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "platform/temp_dir.h"

namespace {

using namespace std::string_view_literals;
using platform::Database;
using platform::SqliteError;

/// A database file in a fresh temporary directory; both go when released.
struct ScratchDatabase {
  // Members are built in declaration order and destroyed in reverse: the directory must exist
  // before the database opens inside it, and the database handle goes before its directory is
  // removed. Swapping the two lines would make `db` read a `dir` that is not built yet.
  platform::TempDir dir{"unit-sqlite-"};
  Database db{dir.path() / "test.sqlite3"};
};

/// Runs `action` and returns the code of the SqliteError it throws; fails the
/// test when it throws nothing.
template <typename Action>
int sqlite_error_code(Action&& action) {
  try {
    action();
  } catch (const SqliteError& error) {
    return error.code();
  }
  // This failure is not fatal, so the helper can still return. SQLITE_OK matches no code that the
  // tests expect, so the caller's own comparison fails as well and names the case.
  ADD_FAILURE() << "no SqliteError was thrown";
  return SQLITE_OK;
}

struct PrepareCase {
  const char* name;
  // A view with an explicit length, so a case can hold a NUL byte with text behind it, or a null
  // pointer.
  std::string_view sql;
};

const PrepareCase kAccepted[] = {
    {"bare", "SELECT 1"sv},
    {"with semicolon", "SELECT 1;"sv},
    {"trailing white space", "SELECT 1;  \t\r\n\f\v"sv},
    {"trailing white space without semicolon", "SELECT 1 \n"sv},
};

// The `sv` suffix keeps the full length: "SELECT 1;\0SELECT 2" is 18 bytes, while code that stops
// at the NUL would see 9 and take it for one good statement.
const PrepareCase kRejected[] = {
    {"two statements", "SELECT 1; SELECT 2"sv},
    {"two statements, newline between", "SELECT 1;\nSELECT 2;\n"sv},
    {"an empty second statement", "SELECT 1;;"sv},
    {"a trailing comment", "SELECT 1; -- done"sv},
    {"a second statement behind a NUL byte", "SELECT 1;\0SELECT 2"sv},
    {"text behind a NUL byte", "SELECT 1\0garbage"sv},
    {"no statement at all", "  \n"sv},
    {"empty", ""sv},
    {"a null view", std::string_view{}},
};

TEST(Sqlite, prepare_accepts_one_statement_with_trailing_white_space) {
  ScratchDatabase scratch;
  for (const PrepareCase& c : kAccepted) {
    try {
      platform::Statement statement = scratch.db.prepare(c.sql);
      // `step` runs first, and the column is read only if it produced a row.
      EXPECT_TRUE(statement.step() && statement.column_int64(0) == 1) << c.name;
    } catch (const SqliteError& error) {
      ADD_FAILURE() << c.name << ": " << error.what();
    }
  }
}

TEST(Sqlite, prepare_rejects_anything_after_the_statement) {
  ScratchDatabase scratch;
  for (const PrepareCase& c : kRejected) {
    // The statement is never stepped, so the throw must come from `prepare` itself. SQLite's own
    // prepare reports success for blank text and yields no statement, so SQLITE_MISUSE here is a
    // check made by the layer.
    EXPECT_EQ(sqlite_error_code([&] { scratch.db.prepare(c.sql); }), SQLITE_MISUSE) << c.name;
  }
}

TEST(Sqlite, prepare_reports_a_syntax_error) {
  ScratchDatabase scratch;
  // An error in the SQL itself arrives as SQLITE_ERROR, which keeps it apart from the
  // SQLITE_MISUSE used for surplus or absent text.
  EXPECT_EQ(sqlite_error_code([&] { scratch.db.prepare("SELEC 1"); }), SQLITE_ERROR);
}

TEST(Sqlite, expect_parameter_count_throws_on_mismatch) {
  ScratchDatabase scratch;
  platform::Statement statement = scratch.db.prepare("SELECT ?1, ?2");
  EXPECT_NO_THROW(statement.expect_parameter_count(2));
  // The count must match exactly: with two parameters, both 1 and 3 are refused.
  EXPECT_EQ(sqlite_error_code([&] { statement.expect_parameter_count(1); }), SQLITE_RANGE);
  EXPECT_EQ(sqlite_error_code([&] { statement.expect_parameter_count(3); }), SQLITE_RANGE);
  platform::Statement none = scratch.db.prepare("SELECT 1");
  EXPECT_NO_THROW(none.expect_parameter_count(0));
  EXPECT_EQ(sqlite_error_code([&] { none.expect_parameter_count(1); }), SQLITE_RANGE);
}

TEST(Sqlite, column_int64_requires_an_integer) {
  ScratchDatabase scratch;
  // Columns 0 and 6 are integers, the second being the largest 64-bit value. The five between must
  // all be refused, even '7', which SQLite would otherwise convert to 7 without complaint.
  platform::Statement statement =
      scratch.db.prepare("SELECT 42, 'text', 1.5, NULL, x'00', '7', 9223372036854775807");
  ASSERT_TRUE(statement.step());
  EXPECT_EQ(statement.column_int64(0), 42);
  EXPECT_EQ(statement.column_int64(6), 9223372036854775807);
  for (int column : {1, 2, 3, 4, 5}) {
    EXPECT_EQ(sqlite_error_code([&] { statement.column_int64(column); }), SQLITE_MISMATCH)
        << "column " << column;
  }
}

TEST(Sqlite, column_text_keeps_nul_bytes) {
  ScratchDatabase scratch;
  platform::Statement statement = scratch.db.prepare("SELECT ?1, NULL");
  // Parameters count from 1 but columns from 0, so the value bound as 1 is read back as column 0.
  statement.bind_text(1, "a\0b"sv);
  ASSERT_TRUE(statement.step());
  EXPECT_EQ(statement.column_text(0), std::string("a\0b"sv));
  // NULL reads as empty text and does not throw, unlike `column_int64`, which refuses NULL.
  EXPECT_EQ(statement.column_text(1), "");
}

TEST(Sqlite, error_carries_the_extended_code) {
  ScratchDatabase scratch;
  platform::execute(scratch.db, "CREATE TABLE t (x INTEGER UNIQUE)");
  platform::execute(scratch.db, "INSERT INTO t VALUES (1)");
  // The extended code is 2067, the primary SQLITE_CONSTRAINT (19) plus 8 in the next byte: 19 + 8
  // * 256. A layer that reported only the primary code would fail here.
  EXPECT_EQ(sqlite_error_code([&] { platform::execute(scratch.db, "INSERT INTO t VALUES (1)"); }),
            SQLITE_CONSTRAINT_UNIQUE);
}

TEST(Sqlite, open_in_a_missing_directory_is_cantopen) {
  // SQLite creates a missing database file but not a missing directory, so the open has to fail.
  const platform::TempDir dir("unit-sqlite-");
  const int code =
      sqlite_error_code([&] { Database db(dir.path() / "no-such-directory" / "test.sqlite3"); });
  // The primary code is the low byte; the rest says which open step failed.
  EXPECT_EQ(code & 0xFF, SQLITE_CANTOPEN) << "code " << code;
}

TEST(Sqlite, error_message_names_the_code) {
  try {
    // Thrown by hand, so that the message format is checked without a database.
    throw SqliteError(SQLITE_CONSTRAINT_UNIQUE, "detail");
  } catch (const SqliteError& error) {
    EXPECT_EQ(error.code(), SQLITE_CONSTRAINT_UNIQUE);
    const std::string what = error.what();
    EXPECT_NE(what.find("2067"), std::string::npos) << what;
    EXPECT_NE(what.find("detail"), std::string::npos) << what;
  }
}

}  // namespace

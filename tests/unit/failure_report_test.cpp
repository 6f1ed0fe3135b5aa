// The spool rows of a failure report: a failed drain is mostly about the
// delivered flag, so a report that drops a row, misreads a value that is not
// an integer, splits a character or throws in a test's teardown hides the
// very thing a reader came for.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "failure_report.h"
#include "platform/files.h"
#include "platform/sqlite.h"
#include "platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hook_chain::list_spools;

/// Loose column types, so a case can store what a faulty tool might.
constexpr const char* kLooseTable = "CREATE TABLE messages (id, from_id, body, delivered)";

/// A database at `path` after running `sql` on it.
void make_database(const fs::path& path, const std::vector<std::string>& sql) {
  platform::Database db(path);
  for (const std::string& statement : sql) platform::execute(db, statement);
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

struct RowsCase {
  const char* name;
  std::vector<std::string> sql;  // run on a fresh spool.db
  std::string rows;              // the block after "spool spool.db: "
  std::size_t max_rows = hook_chain::kShownRows;
};

const RowsCase kRowsCases[] = {
    {"the tool's own table",
     {"CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL,"
      " body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0,"
      " delivered INTEGER NOT NULL DEFAULT 0)",
      "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('x', 'second', 2, 0)",
      "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('friend', 'hi', 1, 1)"},
     "2 rows\n"
     "  id 1, from_id \"x\", delivered 0, body \"second\"\n"
     "  id 2, from_id \"friend\", delivered 1, body \"hi\"\n"},
    {"rows by id, not by insertion",
     {kLooseTable, "INSERT INTO messages VALUES (9, 'b', 'later', 0)",
      "INSERT INTO messages VALUES (3, 'a', 'earlier', 1)"},
     "2 rows\n"
     "  id 3, from_id \"a\", delivered 1, body \"earlier\"\n"
     "  id 9, from_id \"b\", delivered 0, body \"later\"\n"},
    {"an empty spool", {kLooseTable}, "0 rows\n"},
    {"values that are not integers",
     {kLooseTable, "INSERT INTO messages VALUES ('seven', 'a', 'b', '1')",
      "INSERT INTO messages VALUES (8, 'a', 'b', 1.5)",
      "INSERT INTO messages VALUES (9, 'a', 'b', NULL)"},
     "3 rows\n"
     "  id 8, from_id \"a\", delivered \"1.5\", body \"b\"\n"
     "  id 9, from_id \"a\", delivered \"\", body \"b\"\n"
     "  id \"seven\", from_id \"a\", delivered \"1\", body \"b\"\n"},
    {"texts escaped as JSON",
     {kLooseTable,
      "INSERT INTO messages VALUES (1, 'q\"', 'line' || char(10) || 'tab' || char(9), 0)"},
     "1 row\n  id 1, from_id \"q\\\"\", delivered 0, body \"line\\ntab\\t\"\n"},
    {"invalid UTF-8 shown as U+FFFD",
     {kLooseTable, "INSERT INTO messages VALUES (1, 'a', CAST(x'61FF62' AS TEXT), 0)"},
     "1 row\n  id 1, from_id \"a\", delivered 0, body \"a\xEF\xBF\xBD"
     "b\"\n"},
    {"a body of 80 characters is whole",
     {kLooseTable, "INSERT INTO messages VALUES (1, 'a', '" + repeated("\xC3\xA9", 80) + "', 0)"},
     "1 row\n  id 1, from_id \"a\", delivered 0, body \"" + repeated("\xC3\xA9", 80) + "\"\n"},
    {"a body of 81 characters is cut between characters, not bytes",
     {kLooseTable, "INSERT INTO messages VALUES (1, 'a', '" + repeated("\xC3\xA9", 81) + "', 0)"},
     "1 row\n  id 1, from_id \"a\", delivered 0, body \"" + repeated("\xC3\xA9", 80) + "\"...\n"},
    {"an invalid byte counts as one character",
     {kLooseTable,
      "INSERT INTO messages VALUES (1, 'a', CAST(x'" + repeated("61", 79) + "FFFF' AS TEXT), 0)"},
     "1 row\n  id 1, from_id \"a\", delivered 0, body \"" + repeated("a", 79) +
         "\xEF\xBF\xBD\"...\n"},
    {"rows past the limit counted",
     {kLooseTable, "INSERT INTO messages VALUES (1, 'a', 'one', 1)",
      "INSERT INTO messages VALUES (2, 'a', 'two', 0)",
      "INSERT INTO messages VALUES (3, 'a', 'three', 0)"},
     "3 rows\n"
     "  id 1, from_id \"a\", delivered 1, body \"one\"\n"
     "  id 2, from_id \"a\", delivered 0, body \"two\"\n"
     "  ... and 1 more row\n",
     2},
};

TEST(failure_report, spool_rows_shown) {
  for (const RowsCase& c : kRowsCases) {
    SCOPED_TRACE(c.name);
    const platform::TempDir home("unit-report-");
    make_database(home.path() / "spool.db", c.sql);
    EXPECT_EQ(list_spools(home.path(), c.max_rows), "spool spool.db: " + c.rows);
  }
}

TEST(failure_report, rows_past_the_default_limit_counted) {
  const platform::TempDir home("unit-report-");
  std::vector<std::string> sql{kLooseTable};
  for (int id = 1; id <= 53; ++id) {
    sql.push_back("INSERT INTO messages VALUES (" + std::to_string(id) + ", 'a', 'b', 0)");
  }
  make_database(home.path() / "spool.db", sql);
  const std::string text = list_spools(home.path(), hook_chain::kShownRows);
  EXPECT_EQ(text.find("spool spool.db: 53 rows\n  id 1, "), 0u) << text;
  EXPECT_NE(text.find("  id 50, from_id \"a\", delivered 0, body \"b\"\n  ... and 3 more rows\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("id 51"), std::string::npos) << text;
}

struct UnreadableCase {
  const char* name;
  void (*make)(const fs::path& spool);
  const char* error;  // part of the error shown
};

const UnreadableCase kUnreadable[] = {
    {"not a database",
     [](const fs::path& spool) {
       platform::write_file(spool, repeated("not a database, only text. ", 40));
     },
     "not a database"},
    {"an empty file", [](const fs::path& spool) { platform::write_file(spool, ""); },
     "no such table: messages"},
    {"no messages table",
     [](const fs::path& spool) { make_database(spool, {"CREATE TABLE other (x)"}); },
     "no such table: messages"},
    {"no delivered column",
     [](const fs::path& spool) {
       make_database(spool, {"CREATE TABLE messages (id, from_id, body)",
                             "INSERT INTO messages VALUES (1, 'a', 'b')"});
     },
     "no such column: delivered"},
};

TEST(failure_report, unreadable_spool_reported_and_left_as_it_was) {
  for (const UnreadableCase& c : kUnreadable) {
    SCOPED_TRACE(c.name);
    const platform::TempDir home("unit-report-");
    const fs::path spool = home.path() / "spool.db";
    c.make(spool);
    const std::string bytes = platform::read_file(spool);
    const std::string listing = hook_chain::list_tree(home.path(), 100);

    std::string text;
    ASSERT_NO_THROW(text = list_spools(home.path(), hook_chain::kShownRows));
    EXPECT_EQ(text.find("spool spool.db: cannot read: "), 0u) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n') << text;
    EXPECT_TRUE(platform::read_file(spool) == bytes);
    EXPECT_EQ(hook_chain::list_tree(home.path(), 100), listing);
  }
}

TEST(failure_report, every_spool_found_sorted_by_path_and_nothing_else) {
  const platform::TempDir home("unit-report-");
  const fs::path& root = home.path();
  for (const char* dir : {"b/c", "a", "a.b", "d/spool.db", "e"}) fs::create_directories(root / dir);
  make_database(root / "b/c/spool.db",
                {kLooseTable, "INSERT INTO messages VALUES (1, 'f', 'x', 1)"});
  make_database(root / "a/spool.db", {kLooseTable});
  make_database(root / "a.b/spool.db", {kLooseTable});
  // Names that only look like a spool's.
  make_database(root / "e/spool.db.bak", {kLooseTable});
  make_database(root / "e/my-spool.db", {kLooseTable});
  // A link is not followed: its missing target must not be created either.
  std::error_code link_error;
  fs::create_symlink("missing.db", root / "e/spool.db", link_error);
  const std::string listing = hook_chain::list_tree(root, 100);

  EXPECT_EQ(list_spools(root, hook_chain::kShownRows),
            "spool a.b/spool.db: 0 rows\n"
            "spool a/spool.db: 0 rows\n"
            "spool b/c/spool.db: 1 row\n"
            "  id 1, from_id \"f\", delivered 1, body \"x\"\n");
  EXPECT_FALSE(fs::exists(root / "e/missing.db"));
  EXPECT_EQ(hook_chain::list_tree(root, 100), listing);
}

TEST(failure_report, no_spool_adds_nothing) {
  const platform::TempDir home("unit-report-");
  platform::write_file(home.path() / "inbox.json", "{}");
  EXPECT_EQ(list_spools(home.path(), hook_chain::kShownRows), "");
  EXPECT_EQ(list_spools(home.path() / "missing", hook_chain::kShownRows), "");
}

TEST(failure_report, spools_follow_the_home_listing) {
  const platform::TempDir home("unit-report-");
  fs::create_directories(home.path() / ".qor/agent");
  make_database(home.path() / ".qor/agent/spool.db",
                {kLooseTable, "INSERT INTO messages VALUES (1, 'f', 'x', 0)"});
  const std::string listing = hook_chain::list_tree(home.path(), hook_chain::kListedEntries);
  hook_chain::FailureReport report;
  report.list_home(home.path());
  EXPECT_EQ(report.text(), "tool runs: none\nisolated home: " + listing +
                               "spool .qor/agent/spool.db: 1 row\n"
                               "  id 1, from_id \"f\", delivered 0, body \"x\"\n");
}

}  // namespace

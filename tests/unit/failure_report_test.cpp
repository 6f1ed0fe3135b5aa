// The spool rows of a failure report: a failed drain is mostly about the
// delivered flag, so a report that drops a row, misreads a value that is not
// an integer, splits a character or throws in a test's teardown hides the
// very thing a reader came for. And its runs: a line to make a run again that
// a shell reads differently, or an input file written into the home, sends a
// tool's developer after a fault that is not there.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "failure_report.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hook_chain::list_spools;

/// Loose column types, so a case can store what a faulty tool might.
constexpr const char* kLooseTable = "CREATE TABLE messages (id, from_id, body, delivered)";

/// A database at `path` after running `sql` on it.
void make_database(const fs::path& path, const std::vector<std::string>& sql) {
  // The spool file need not exist beforehand: callers pass a path in a directory they have just
  // made, and opening creates the file. The database object ends with this function, before a
  // caller reads the file or lists its directory.
  platform::Database db(path);
  // Statements run one by one in the order given, so a case puts its CREATE TABLE before the
  // inserts that need it.
  for (const std::string& statement : sql) platform::execute(db, statement);
}

// Counts pieces, not bytes: the two-byte "\xC3\xA9" repeated 80 times is 80 characters in 160
// bytes, which is how the cases below tell a limit in characters from one in bytes. Zero times
// gives an empty text.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// One spool and the block expected for it. A case that leaves out the last member gets the
// report's default row limit; the case on rows past the limit sets it to 2.
struct RowsCase {
  const char* name;
  std::vector<std::string> sql;  // run on a fresh spool.db
  std::string rows;              // the block after "spool spool.db: "
  std::size_t max_rows = hook_chain::kShownRows;
};

// The loose table's columns have no type and so no affinity: SQLite keeps '1' as text and 1.5 as a
// real, and both come out quoted, while an integer is shown bare and NULL as "". SQLite orders
// integers before text, so the row 'seven', though inserted first, is listed after 8 and 9. The
// body limit is 80 characters after repair: 79 letters and two invalid bytes make 81, so one
// U+FFFD is shown and the dots mark the cut.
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

// The expected text joins a fixed heading to the case's block, which therefore starts with the row
// count. The path in the heading is relative to the home, so the random part of the temporary
// directory's name does not show.
TEST(failure_report, spool_rows_shown) {
  for (const RowsCase& c : kRowsCases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, since make_database would otherwise run CREATE TABLE on the
    // table of the case before and fail.
    const platform::TempDir home("unit-report-");
    make_database(home.path() / "spool.db", c.sql);
    EXPECT_EQ(list_spools(home.path(), c.max_rows), "spool spool.db: " + c.rows);
  }
}

// Pins the default limit at 50: of 53 rows, ids 1 to 50 are shown and the closing line counts the
// other 3. A change to kShownRows has to change these numbers too.
TEST(failure_report, rows_past_the_default_limit_counted) {
  const platform::TempDir home("unit-report-");
  std::vector<std::string> sql{kLooseTable};
  for (int id = 1; id <= 53; ++id) {
    sql.push_back("INSERT INTO messages VALUES (" + std::to_string(id) + ", 'a', 'b', 0)");
  }
  make_database(home.path() / "spool.db", sql);
  const std::string text = list_spools(home.path(), hook_chain::kShownRows);
  // A find that returns 0 means the text starts with this. The heading gives the full count of 53,
  // not the number of rows shown.
  EXPECT_EQ(text.find("spool spool.db: 53 rows\n  id 1, "), 0u) << text;
  // Row 50 and the closing line are searched for as one piece, so nothing may stand between them.
  // The plural "rows" is checked here, the singular in the table of cases above.
  EXPECT_NE(text.find("  id 50, from_id \"a\", delivered 0, body \"b\"\n  ... and 3 more rows\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("id 51"), std::string::npos) << text;
}

// A way to make a spool that cannot be listed. The maker is a plain function pointer, so its
// lambda can capture nothing and works from the path alone.
struct UnreadableCase {
  const char* name;
  void (*make)(const fs::path& spool);
  const char* error;  // part of the error shown
};

// Two kinds of failure: a file that SQLite refuses as a database, and a database it opens but
// whose query fails. An empty file is of the second kind, because SQLite takes zero bytes as a
// database without tables.
const UnreadableCase kUnreadable[] = {
    {"not a database",
     [](const fs::path& spool) {
       // 27 bytes 40 times make 1080, more than the 100 bytes of an SQLite header, so the content
       // is what gets refused and not a file too short to hold a header.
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

// Reading for a report must not change the evidence. The bytes and the listing are taken after the
// spool is made and before list_spools runs, then compared with the state afterwards.
TEST(failure_report, unreadable_spool_reported_and_left_as_it_was) {
  for (const UnreadableCase& c : kUnreadable) {
    SCOPED_TRACE(c.name);
    const platform::TempDir home("unit-report-");
    const fs::path spool = home.path() / "spool.db";
    c.make(spool);
    const std::string bytes = platform::read_file(spool);
    // The bytes alone would miss a journal or another side file that SQLite may put next to a
    // database; the listing of the whole home shows such an entry. The limit of 100 is far above
    // what a case creates.
    const std::string listing = hook_chain::list_tree(home.path(), 100);

    std::string text;
    // The error has to come back as text. An exception here would stop the test at once, as the
    // checks below need the text; it is declared outside the macro so that they can see it.
    ASSERT_NO_THROW(text = list_spools(home.path(), hook_chain::kShownRows));
    EXPECT_EQ(text.find("spool spool.db: cannot read: "), 0u) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    // The closing line feed keeps whatever the report appends next on a line of its own.
    EXPECT_EQ(text.back(), '\n') << text;
    // Compared inside EXPECT_TRUE, so a mismatch reports a false condition instead of printing two
    // binary files into the log.
    EXPECT_TRUE(platform::read_file(spool) == bytes);
    EXPECT_EQ(hook_chain::list_tree(home.path(), 100), listing);
  }
}

// The order is that of the whole path as text: "a.b/spool.db" comes before "a/spool.db" because
// '.' (0x2E) sorts before '/' (0x2F). A sort that compared directory by directory would put "a"
// first.
TEST(failure_report, every_spool_found_sorted_by_path_and_nothing_else) {
  const platform::TempDir home("unit-report-");
  const fs::path& root = home.path();
  // "d/spool.db" is a directory with a spool's name; it must be missing from the result, since
  // only a file can be a database.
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
  // The target is relative, so it resolves to e/missing.db. The error_code overload keeps a host
  // that refuses symbolic links from throwing; the test then goes on without the link, and its
  // expectations stay the same.
  fs::create_symlink("missing.db", root / "e/spool.db", link_error);
  // Taken once the whole tree stands, the link included, so that any later difference comes from
  // list_spools.
  const std::string listing = hook_chain::list_tree(root, 100);

  EXPECT_EQ(list_spools(root, hook_chain::kShownRows),
            "spool a.b/spool.db: 0 rows\n"
            "spool a/spool.db: 0 rows\n"
            "spool b/c/spool.db: 1 row\n"
            "  id 1, from_id \"f\", delivered 1, body \"x\"\n");
  // Opening a database through a dangling link can create the file it points to, which is how a
  // link that was followed would show here.
  EXPECT_FALSE(fs::exists(root / "e/missing.db"));
  EXPECT_EQ(hook_chain::list_tree(root, 100), listing);
}

// Both an existing home without a spool and a home that does not exist give an empty text, so a
// report can append the result without asking first.
TEST(failure_report, no_spool_adds_nothing) {
  const platform::TempDir home("unit-report-");
  platform::write_file(home.path() / "inbox.json", "{}");
  EXPECT_EQ(list_spools(home.path(), hook_chain::kShownRows), "");
  EXPECT_EQ(list_spools(home.path() / "missing", hook_chain::kShownRows), "");
}

// Shows the order of the parts in a report without runs: the line on runs, the home's listing,
// then the spools, whose paths are relative to that home.
TEST(failure_report, spools_follow_the_home_listing) {
  const platform::TempDir home("unit-report-");
  fs::create_directories(home.path() / ".qor/agent");
  make_database(home.path() / ".qor/agent/spool.db",
                {kLooseTable, "INSERT INTO messages VALUES (1, 'f', 'x', 0)"});
  // The expected listing comes from list_tree itself, with the limit the report uses. This test
  // therefore checks where the listing stands; what is in it is checked in the test of list_tree
  // at the end.
  const std::string listing = hook_chain::list_tree(home.path(), hook_chain::kListedEntries);
  hook_chain::FailureReport report;
  report.list_home(home.path());
  EXPECT_EQ(report.text(), "tool runs: none\nisolated home: " + listing +
                               "spool .qor/agent/spool.db: 1 row\n"
                               "  id 1, from_id \"f\", delivered 0, body \"x\"\n");
}

// A text and the exact word it becomes. Two tests share the table: one compares the spelling, the
// other has a real shell read the word back.
struct WordCase {
  const char* name;
  std::string text;
  std::string word;
};

// Single quotes keep everything literal except a single quote itself, so that one is written by
// closing, escaping and opening again: it's becomes 'it', \', 's' without gaps. An empty text
// needs '' or the argument would vanish from the line. A tilde is quoted because a shell expands
// it at the start of a word, and a backslash because it escapes the next character.
const WordCase kWords[] = {
    {"a plain path", "/tmp/hook_chain-a1.b2/.qor", "/tmp/hook_chain-a1.b2/.qor"},
    {"empty", "", "''"},
    {"spaces", "my home/x y", "'my home/x y'"},
    {"a single quote", "it's", "'it'\\''s'"},
    {"only quotes", "''", "''\\'''\\'''"},
    {"a double quote and shell syntax", "\"$HOME\" `id` *;&|<>(){}!#~",
     "'\"$HOME\" `id` *;&|<>(){}!#~'"},
    {"a line feed and a tab", "one\ntwo\tthree", "'one\ntwo\tthree'"},
    {"non-ASCII", "/tmp/\xC3\xA9t\xC3\xA9-\xF0\x9F\x90\xA6",
     "'/tmp/\xC3\xA9t\xC3\xA9-\xF0\x9F\x90\xA6'"},
    {"a Windows path", "C:\\Users\\me\\pelk.exe", "'C:\\Users\\me\\pelk.exe'"},
    {"a leading tilde", "~root", "'~root'"},
};

TEST(failure_report, shell_word_quotes_what_a_shell_reads_specially) {
  for (const WordCase& c : kWords) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hook_chain::shell_word(c.text), c.word);
  }
}

#ifndef _WIN32
// The words as a shell reads them back: the proof that a pasted line runs
// with the values the test used.
TEST(failure_report, shell_reads_each_word_back_as_its_text) {
  for (const WordCase& c : kWords) {
    SCOPED_TRACE(c.name);
    // The text goes to printf as an argument of '%s', so percent signs or backslashes in it are
    // not taken as a format, and no line feed is added. The output can then be compared byte for
    // byte.
    const platform::RunResult result =
        platform::run({.program = "/bin/sh",
                       .args = {"-c", "printf '%s' " + hook_chain::shell_word(c.text)},
                       .env_overrides = {}},
                      {});
    // A word with unbalanced quotes makes the shell fail with a syntax error, which shows here
    // together with its message.
    EXPECT_EQ(result.exit_status, 0) << result.output.err;
    EXPECT_EQ(result.output.out, c.text);
  }
}
#endif

// Input and result for cut_lines. The limit and the number left out are in bytes; max_lines counts
// lines, and a last line without a line feed counts as one.
struct CutCase {
  const char* name;
  std::string text;
  std::size_t limit;
  std::size_t max_lines;
  std::string shown;
  std::size_t left_out;
};

// Whichever limit is reached first decides. In the case about characters, "a" and two two-byte
// letters take 5 bytes; a limit of 4 falls inside the second letter, so the cut moves back to 3
// and 2 bytes are left out.
const CutCase kCuts[] = {
    {"within both limits", "a\nb\n", 10, 2, "a\nb\n", 0},
    {"cut at the byte limit", "abcdef", 4, 5, "abcd", 2},
    {"cut at the line limit, its line feed kept", "a\nb\nc\nd", 100, 2, "a\nb\n", 3},
    {"a last line without a line feed", "a\nb", 100, 2, "a\nb", 0},
    {"no character split", "a\xC3\xA9\xC3\xA9", 4, 5, "a\xC3\xA9", 2},
    {"the byte limit inside the line limit", "abc\ndef\n", 5, 5, "abc\nd", 3},
};

// In each case the size of the shown text and the number left out add up to the size of the input:
// no byte is dropped without being counted.
TEST(failure_report, cut_lines_keeps_whole_lines_and_characters) {
  for (const CutCase& c : kCuts) {
    SCOPED_TRACE(c.name);
    const hook_chain::CutText cut = hook_chain::cut_lines(c.text, c.limit, c.max_lines);
    EXPECT_EQ(cut.shown, c.shown);
    EXPECT_EQ(cut.left_out, c.left_out);
  }
}

// Input and result for cut_ends. Both limits apply to each end on its own, so up to twice the
// limit may be shown. Head, bytes left out and tail add up to the size of the text.
struct EndsCase {
  const char* name;
  std::string text;
  std::size_t limit;
  std::size_t max_lines;
  std::string head;
  std::size_t left_out;
  std::string tail;
};

// Neither end may split a character, and each moves its own way. Take "aa" and two two-byte
// letters with a limit of 3: the head would stop inside the first letter and moves back to 2
// bytes, the tail would start inside the second and moves forward to its beginning, so the first
// letter, 2 bytes, is left out.
const EndsCase kEnds[] = {
    {"within both limits", "a\nb\n", 10, 2, "a\nb\n", 0, ""},
    {"the first and the last lines", "1\n2\n3\n4\n5\n6\n7\n", 100, 2, "1\n2\n", 6, "6\n7\n"},
    {"a last line without a line feed", "1\n2\n3\n4\n5", 100, 2, "1\n2\n", 2, "4\n5"},
    {"the rest fits the tail", "1\n2\n3\n4\n", 100, 2, "1\n2\n", 0, "3\n4\n"},
    {"one line past both", "1\n2\n3\n4\n5\n", 100, 2, "1\n2\n", 2, "4\n5\n"},
    {"cut at the byte limit at both ends", "abcdefghij", 3, 5, "abc", 4, "hij"},
    {"a long last line cut to its end", "1\n2\n" + std::string(10, 'x'), 4, 5, "1\n2\n", 6, "xxxx"},
    {"no character split at the start of the tail", "aa\xC3\xA9\xC3\xA9", 3, 5, "aa", 2,
     "\xC3\xA9"},
    {"no lines asked for", "abc", 10, 0, "", 3, ""},
};

// The tail is taken from what the head leaves over, so the two do not overlap. Four lines with two
// for each end give both parts and nothing left out; a text within the limits is all head, with an
// empty tail.
TEST(failure_report, cut_ends_keeps_the_first_and_the_last_lines) {
  for (const EndsCase& c : kEnds) {
    SCOPED_TRACE(c.name);
    const hook_chain::EndsText cut = hook_chain::cut_ends(c.text, c.limit, c.max_lines);
    EXPECT_EQ(cut.head, c.head);
    EXPECT_EQ(cut.left_out, c.left_out);
    EXPECT_EQ(cut.tail, c.tail);
  }
}

TEST(failure_report, payload_event_names_the_event_or_says_why_not) {
  // One answer serves three inputs: JSON that breaks off, an empty input, and a lone surrogate
  // escape. The last one names Stop in plain sight, but the reader refuses the whole input, so the
  // report must not claim to know the event.
  const std::string kUnread =
      "unknown: the input is not JSON, or holds what this report's reader refuses (a lone "
      "surrogate escape, or deep nesting)";
  // An object without the name, a name that is not a string and JSON that is not an object each
  // get an answer of their own. The array holds the same words as a valid payload, so a search for
  // the text instead of a parse would be caught.
  const std::pair<std::string, std::string> kEvents[] = {
      {R"({"session_id":"s","hook_event_name":"Stop"})", "Stop"},
      {R"({"session_id":"s"})", "no hook_event_name, which a tool must read as PostToolUse"},
      {R"({"hook_event_name":5})", "hook_event_name is 5, not a string"},
      {R"(["hook_event_name","Stop"])", "none, the input is not a JSON object"},
      {R"({"hook_event_name":)", kUnread},
      {"", kUnread},
      {R"({"hook_event_name":"Stop","tool_input":"\ud83d"})", kUnread},
  };
  for (const auto& [input, event] : kEvents) {
    EXPECT_EQ(hook_chain::payload_event(input), event) << input;
  }
}

/// A hook run in `home` with `input`, as the suites make one.
hook_chain::RunRecord hook_run(const std::string& home, std::string_view input) {
  // The session id holds a quote and a space, so every line made from this record has to quote it.
  // HOME also decides where the input file stands: "/h" gives "/h.run-1.stdin" for the first run.
  return {.program = "/opt/pelk",
          .args = {"hook-check"},
          .env = {{"HOME", home}, {"PELK_SESSION_ID", "it's 1"}},
          .input = input};
}

// Runs are numbered from 1 across both ways of adding them, and the number goes into the name of
// the input file. A run that did not finish has its reason in place of the exit status and
// outputs. The event line appears for the hook run and not for "deliver".
TEST(failure_report, a_run_shows_what_it_was_given_and_the_line_that_makes_it_again) {
  hook_chain::FailureReport report;
  report.add_run(hook_run("/h", R"({"session_id":"s"})"), 0, "", "bad\n");
  // A single line of 500 bytes, over the limit of 400 that the report shows, so 100 must be
  // counted as left out.
  const std::string body(500, 'x');
  report.add_failed_run({.program = "/opt/pelk",
                         .args = {"deliver", "a b", "c"},
                         .env = {{"HOME", "/h"}},
                         .input = body},
                        "cannot start");
  // The same argument is written in two ways on purpose of the format: the heading shows "a b" in
  // double quotes, while the line to run again uses the shell's single quotes.
  EXPECT_EQ(report.text(),
            "tool runs:\n"
            "  1. /opt/pelk hook-check\n"
            "     environment: HOME=/h PELK_SESSION_ID='it'\\''s 1'\n"
            "     event: no hook_event_name, which a tool must read as PostToolUse\n"
            "     stdin: 18 bytes\n"
            "       | {\"session_id\":\"s\"}\n"
            "     exit status: 0\n"
            "     stdout: empty\n"
            "     stderr: 4 bytes\n"
            "       | bad\n"
            "     run again: env HOME=/h PELK_SESSION_ID='it'\\''s 1' /opt/pelk hook-check < "
            "/h.run-1.stdin\n"
            "  2. /opt/pelk deliver \"a b\" c\n"
            "     environment: HOME=/h\n"
            "     stdin: 500 bytes, the first 400 shown, 100 left out\n"
            "       | " +
                std::string(400, 'x') +
                "\n"
                "     did not finish: cannot start\n"
                "     run again: env HOME=/h /opt/pelk deliver 'a b' c < /h.run-2.stdin\n"
                "isolated home: not listed\n");
}

// A run as a Windows host makes it: no HOME, the data home found from
// USERPROFILE. The line must unset what the run left out, or the tool run
// again would find the reader's own data home.
TEST(failure_report, a_run_without_home_variables_is_made_again_without_them) {
  // With no HOME in the run, the input file takes its place from USERPROFILE: "/u" gives
  // "/u.run-1.stdin".
  hook_chain::FailureReport report;
  report.add_run({.program = "/opt/pelk",
                  .args = {"deliver", "a", "b"},
                  .env = {{"USERPROFILE", "/u"}},
                  .env_removals = {"QOR_HOME", "HOME"},
                  .input = "hi"},
                 0, "", "");
  const std::string text = report.text();
  EXPECT_NE(text.find("     environment: USERPROFILE=/u, and unset: QOR_HOME HOME\n"),
            std::string::npos)
      << text;
  // The -u options stand before the assignments, because env reads its options first and takes the
  // first word that is neither an option nor an assignment as the program.
  EXPECT_NE(text.find("     run again: env -u QOR_HOME -u HOME USERPROFILE=/u /opt/pelk deliver a "
                      "b < /u.run-1.stdin\n"),
            std::string::npos)
      << text;
}

TEST(failure_report, outputs_cut_to_a_few_lines) {
  hook_chain::FailureReport report;
  // Standard output is over the line limit, with 7 lines of 2 bytes: five are shown, 10 bytes, and
  // 4 are left out. Standard error is over the byte limit: 9000 less 400 at each end leaves 8200.
  report.add_run(hook_run("/h", "{}"), 1, "1\n2\n3\n4\n5\n6\n7\n", std::string(9000, 'e'));
  const std::string text = report.text();
  // Standard output shows just its beginning, standard error both ends. The searched text runs on
  // to "run again", so a further line between them would fail the test. The long line has no line
  // feed of its own; the report adds one after each part.
  EXPECT_NE(text.find("     stdout: 14 bytes, the first 10 shown, 4 left out\n"
                      "       | 1\n       | 2\n       | 3\n       | 4\n       | 5\n"
                      "     stderr: 9000 bytes, the first 400 and the last 400 shown\n"
                      "       | " +
                      std::string(400, 'e') + "\n       ... 8200 bytes left out\n       | " +
                      std::string(400, 'e') + "\n     run again: "),
            std::string::npos)
      << text;
}

// A Python tool's traceback: its last line is where it went wrong, and its
// first lines say that it is one.
TEST(failure_report, standard_error_shows_its_first_and_its_last_lines) {
  // Five lines, as many as the report shows at each end. All three pieces together have 14 lines,
  // and the first and last are each well under 400 bytes, so the line limit makes the cuts.
  const std::string first =
      "Traceback (most recent call last):\n  File \"pelk.py\", line 9, in <module>\n    go()\n"
      "  File \"pelk.py\", line 9, in main\n    go()\n";
  // The four lines that must be left out. Any of them moved into a neighbouring piece would break
  // the split of five and five.
  const std::string between =
      "  File \"pelk.py\", line 9, in check\n    go()\n  File \"pelk.py\", line 9, in drain\n";
  const std::string last =
      "    rows = spool.pending()\n  File \"spool.py\", line 7, in pending\n"
      "    return db.execute(QUERY)\n           ^^^^^^^^^^\n"
      "sqlite3.OperationalError: no such column: created_at\n";
  const std::string err = first + between + last;
  hook_chain::FailureReport report;
  report.add_run(hook_run("/h", "{}"), 0, "", err);
  // The sizes are taken from the pieces themselves, so a change to the wording of the traceback
  // keeps the expected numbers right as long as the line counts stay.
  const std::string shown = "     stderr: " + std::to_string(err.size()) + " bytes, the first " +
                            std::to_string(first.size()) + " and the last " +
                            std::to_string(last.size()) + " shown\n" +
                            "       | Traceback (most recent call last):\n"
                            "       |   File \"pelk.py\", line 9, in <module>\n"
                            "       |     go()\n"
                            "       |   File \"pelk.py\", line 9, in main\n"
                            "       |     go()\n"
                            "       ... " +
                            std::to_string(between.size()) + " bytes left out\n" +
                            "       |     rows = spool.pending()\n"
                            "       |   File \"spool.py\", line 7, in pending\n"
                            "       |     return db.execute(QUERY)\n"
                            "       |            ^^^^^^^^^^\n"
                            "       | sqlite3.OperationalError: no such column: created_at\n"
                            "     run again: ";
  const std::string text = report.text();
  EXPECT_NE(text.find(shown), std::string::npos) << text;
}

TEST(failure_report, runs_past_the_first_and_last_three_left_out) {
  // Six is the most that is shown whole, seven the first count with a gap and the one singular
  // "run", nine a gap of several: runs 4 to 6.
  for (const std::size_t count : {6u, 7u, 9u}) {
    SCOPED_TRACE(count);
    hook_chain::FailureReport report;
    for (std::size_t i = 1; i <= count; ++i) {
      // Each run gets its own number as exit status, so the outcome in the report tells which run
      // it belongs to.
      report.add_run(hook_run("/h", "{}"), static_cast<std::int32_t>(i), "", "");
    }
    const std::string text = report.text();
    std::vector<std::size_t> shown;
    for (std::size_t i = 1; i <= count; ++i) {
      // The line feed and indent tie the match to the heading of a run; a number elsewhere in the
      // text does not count as one shown.
      if (text.find("\n  " + std::to_string(i) + ". /opt/pelk") != std::string::npos) {
        shown.push_back(i);
      }
    }
    const std::vector<std::size_t> expected =
        count == 6 ? std::vector<std::size_t>{1, 2, 3, 4, 5, 6}
                   : std::vector<std::size_t>{1, 2, 3, count - 2, count - 1, count};
    EXPECT_EQ(shown, expected) << text;
    // The subtraction is unsigned, so a count below 6 would wrap around. For 7 the text is "... 1
    // run left out" followed by the heading of run 5; for 6 it would speak of 0 runs and must not
    // appear.
    const std::string left_out = "  ... " + std::to_string(count - 6) +
                                 (count == 7 ? " run" : " runs") + " left out\n  " +
                                 std::to_string(count - 2) + ". ";
    EXPECT_EQ(text.find(left_out) != std::string::npos, count > 6) << text;
    // The last run shown is the last one made, with its own outcome.
    EXPECT_NE(text.find("exit status: " + std::to_string(count) + "\n"), std::string::npos) << text;
  }
}

// The third run is added after keep_home, and its input must be on disk as well: keeping a home
// covers the runs before the call and those after it.
TEST(failure_report, kept_home_gets_the_input_of_its_runs_beside_it) {
  const platform::TempDir root("unit-report-");
  const fs::path kept = root.path() / "kept";
  const fs::path other = root.path() / "other";
  fs::create_directories(kept);
  fs::create_directories(other);
  hook_chain::FailureReport report("--keep-failed-homes");
  // A byte that is not UTF-8 and a missing final line feed: the file must hold the input exactly,
  // or the run made again would get something else.
  report.add_run(hook_run(platform::to_utf8(kept), "first\n\xFF"), 0, "", "");
  report.add_run(hook_run(platform::to_utf8(other), "other"), 0, "", "");
  report.keep_home(kept);
  report.add_failed_run(hook_run(platform::to_utf8(kept), ""), "stopped");
  report.list_home(kept);

  EXPECT_EQ(platform::read_file(hook_chain::input_file(kept, 1)), "first\n\xFF");
  // An empty input still needs its file, because a shell refuses a line whose "<" names a file
  // that does not exist.
  EXPECT_EQ(platform::read_file(hook_chain::input_file(kept, 3)), "");
  // Numbers count all runs, whatever their home, so the run in the other home is 2. That home was
  // not kept, so no file is written for it.
  EXPECT_FALSE(platform::entry_exists(hook_chain::input_file(other, 2)));
  EXPECT_EQ(hook_chain::input_file(kept, 3).parent_path(), root.path());
  EXPECT_TRUE(fs::is_empty(kept)) << "the home holds what the tool left, nothing more";

  const std::string text = report.text();
  EXPECT_NE(
      text.find("     run again: env HOME=" + hook_chain::shell_word(platform::to_utf8(kept))),
      std::string::npos)
      << text;
  // For a home that was not kept the line cannot work as it stands, so it names the option given
  // to the constructor as the step to take first.
  EXPECT_NE(text.find("     run again, after a run with --keep-failed-homes: env HOME=" +
                      hook_chain::shell_word(platform::to_utf8(other))),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("isolated home: kept at " + platform::to_utf8(kept) + ", 0 entries\n"),
            std::string::npos)
      << text;
}

TEST(failure_report, unwritable_input_file_named_in_the_report) {
  const platform::TempDir root("unit-report-");
  const fs::path home = root.path() / "home";
  // Opening a directory for writing fails whatever rights the user has, while a file without write
  // permission would still open for root. The home itself is not created here.
  fs::create_directories(hook_chain::input_file(home, 1));  // a directory in the file's place
  hook_chain::FailureReport report;
  report.add_run(hook_run(platform::to_utf8(home), "{}"), 0, "", "");
  ASSERT_NO_THROW(report.keep_home(home));
  const std::string text = report.text();
  // A Windows path is quoted in the line, so a quote may close it.
  const std::size_t line_end = text.find('\n', text.find(".run-1.stdin"));
  // If the file name is missing from the text, the inner find gives npos and the outer search from
  // there gives npos too, so this one check covers both cases before substr uses the position.
  ASSERT_NE(line_end, std::string::npos) << text;
  // The note must be the very next line after the one that names the file; rfind with position 0
  // tests the start of the rest without searching further.
  EXPECT_EQ(text.substr(line_end + 1).rfind("     (its input file could not be written: ", 0), 0u)
      << text;
}

// A directory with something in it shows through the paths of its entries: "a" and "a/b" are
// missing, the empty "a.c" and "d" are listed, which makes 4 entries. The order is that of the
// path as text, so "a.c" precedes "a/b/f".
TEST(failure_report, home_listing_leaves_out_directories_that_hold_entries) {
  const platform::TempDir home("unit-report-");
  for (const char* dir : {"a/b", "a.c", "d"}) fs::create_directories(home.path() / dir);
  platform::write_file(home.path() / "a/b/f", "123");
  platform::write_file(home.path() / "a/g", "");
  EXPECT_EQ(hook_chain::list_tree(home.path(), 100),
            "4 entries\n"
            "  a.c (directory)\n"
            "  a/b/f (file, 3 bytes)\n"
            "  a/g (file, 0 bytes)\n"
            "  d (directory)\n");
  // The heading counts all entries even when the limit is lower: of 4, two are shown and the last
  // line counts the other 2.
  EXPECT_EQ(hook_chain::list_tree(home.path(), 2),
            "4 entries\n  a.c (directory)\n  a/b/f (file, 3 bytes)\n  ... and 2 more\n");
}

}  // namespace

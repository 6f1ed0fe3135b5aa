// Stores that pelk can never read again. A spool that SQLite finds malformed
// is set aside by a check, for the user to keep, and a new one takes its
// place; deliver refuses to queue into it. An inbox file without a header is
// moved out of the inbox once. Either way later messages are shown, and
// nothing is reported twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelk_home.h"
#include "platform/files.h"
#include "platform/sqlite.h"

namespace reliability {
namespace {

constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;

/// `path` as pelk names it on standard error: a JSON string.
std::string quoted(fs::path path) {
  return nlohmann::json(platform::to_utf8(path.make_preferred())).dump();
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> result;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    result.emplace_back(text.substr(start, end - start));
    start = end == std::string_view::npos ? text.size() : end + 1;
  }
  return result;
}

/// The names in `dir`, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(platform::to_utf8(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void overwrite(const fs::path& file, std::uint64_t offset, std::size_t count) {
  std::string bytes = platform::read_file(file);
  if (offset + count > bytes.size()) throw std::runtime_error("the spool is shorter than its page");
  bytes.replace(offset, count, count, '\xff');
  platform::write_file(file, bytes);
}

std::int64_t query_number(const fs::path& spool, const std::string& sql) {
  platform::Database db(spool);
  platform::Statement statement = db.prepare(sql);
  if (!statement.step()) throw std::runtime_error("no row from " + sql);
  return statement.column_int64(0);
}

/// Fills every byte of page `page` (counted from 1) of `spool` with 0xFF,
/// which no page type starts with.
void spoil_page(const fs::path& spool, std::int64_t page) {
  const std::int64_t size = query_number(spool, "PRAGMA page_size");
  overwrite(spool, static_cast<std::uint64_t>((page - 1) * size), static_cast<std::size_t>(size));
}

std::uint32_t big_endian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (const char byte : bytes) value = value << 8 | static_cast<unsigned char>(byte);
  return value;
}

/// The page of `table`'s rows with the least ids: the left child of the
/// first cell of its root, which must be an interior page, and which a
/// page's stale bytes cannot mislead as a search for a row's text could.
std::int64_t first_leaf(const fs::path& spool, const std::string& table) {
  constexpr char kInteriorTable = 0x05, kLeafTable = 0x0d;
  const std::int64_t size = query_number(spool, "PRAGMA page_size");
  const std::int64_t root =
      query_number(spool, "SELECT rootpage FROM sqlite_schema WHERE name = '" + table + "'");
  const std::string bytes = platform::read_file(spool);
  const auto page = [&](std::int64_t number) {
    return std::string_view(bytes).substr(static_cast<std::size_t>((number - 1) * size),
                                          static_cast<std::size_t>(size));
  };
  const std::string_view top = page(root);
  if (root == 1 || top[0] != kInteriorTable) throw std::runtime_error(table + " has one page only");
  const std::uint32_t first_cell = big_endian(top.substr(12, 2));
  const std::int64_t leaf = big_endian(top.substr(first_cell, 4));
  if (page(leaf)[0] != kLeafTable) throw std::runtime_error("the first child is no leaf");
  return leaf;
}

/// The primary SQLite code that reading the pending messages of `spool` as
/// a check does fails with, or nothing when it reads fine.
std::optional<int> failure_reading_pending(const fs::path& spool) {
  try {
    platform::Database db(spool);
    platform::execute(db, "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id");
    return std::nullopt;
  } catch (const platform::SqliteError& e) {
    return e.code() & 0xff;
  }
}

// A body long enough that a page holds two, so that the table spreads over
// many pages.
std::string filler(int n) { return "filler " + std::to_string(100 + n) + std::string(1500, 'x'); }

struct Spoil {
  const char* name;
  /// Damages `home`'s spool, which holds pending rows made through pelk.
  std::function<void(const AgentHome& home)> spoil;
  int code;            ///< what SQLite then reports for the pending rows
  bool journal;        ///< a journal lies beside the spoilt spool
  bool insert_passes;  ///< an insert alone does not notice the damage
};

const Spoil kSpoils[] = {
    {"no database at all",
     [](const AgentHome& home) {
       platform::write_file(home.spool(), "these bytes are not a SQLite database");
     },
     kSqliteNotADatabase, false, false},
    // An empty journal is not hot, so SQLite leaves it there.
    {"header overwritten, an empty journal beside it",
     [](const AgentHome& home) {
       overwrite(home.spool(), 0, 16);
       platform::write_file(home.agent() / "spool.db-journal", "");
     },
     kSqliteNotADatabase, true, false},
    {"root page of the messages table overwritten",
     [](const AgentHome& home) {
       spoil_page(home.spool(), query_number(home.spool(),
                                             "SELECT rootpage FROM sqlite_schema WHERE "
                                             "name = 'messages'"));
     },
     kSqliteCorrupt, false, false},
    // An insert goes down to the last leaf only, and never sees the first.
    {"the first leaf of a table of many overwritten",
     [](const AgentHome& home) {
       {
         platform::Database db(home.spool());
         platform::execute(db, "BEGIN");
         for (int n = 0; n < 24; ++n) {
           platform::Statement insert = db.prepare(
               "INSERT INTO messages (from_id, body, created_at) VALUES ('friend', ?1, 0)");
           insert.bind_text(1, filler(n));
           insert.step();
         }
         platform::execute(db, "COMMIT");
       }
       spoil_page(home.spool(), first_leaf(home.spool(), "messages"));
     },
     kSqliteCorrupt, false, true},
};

/// A home whose spool, made by pelk, holds "old" pending, then spoilt as `c`
/// says, checked to be what SQLite calls malformed.
void prepare(const AgentHome& home, const Spoil& c) {
  if (home.deliver(AgentHome::agent_id(), "friend", "old").status != 0) {
    throw std::runtime_error("deliver failed while seeding");
  }
  c.spoil(home);
  const std::optional<int> failure = failure_reading_pending(home.spool());
  if (failure != c.code) {
    throw std::runtime_error(std::string("SQLite does not report the spoilt spool as expected: ") +
                             (failure ? std::to_string(*failure) : "it reads fine"));
  }
  if (c.insert_passes) {
    // Otherwise the case would not show that deliver reads beyond its insert.
    const fs::path copy = home.path() / "copy.db";
    fs::copy_file(home.spool(), copy);
    try {
      platform::Database db(copy);
      platform::execute(
          db, "INSERT INTO messages (from_id, body, created_at) VALUES ('friend', 'x', 0)");
    } catch (const platform::SqliteError& e) {
      throw std::runtime_error(std::string("an insert alone notices the damage: ") + e.what());
    }
  }
}

TEST(malformed_spool, a_check_sets_it_aside_and_shows_later_messages) {
  const std::regex set_aside_name(R"(spool\.db\.malformed-\d{8}T\d{6}Z)");
  for (const Spoil& c : kSpoils) {
    SCOPED_TRACE(c.name);
    const AgentHome home;
    prepare(home, c);
    drop_inbox_file(home.inbox(), "1-1.msg", "friend", "from the inbox");
    const std::string spoilt = platform::read_file(home.spool());

    const PelkRun check = home.hook_check();
    EXPECT_EQ(check.status, 0);
    // The inbox is read by the same drain, so it must not wait for a spool
    // that nothing can read.
    EXPECT_EQ(bodies_shown(check), std::vector<std::string>{"from the inbox"}) << check.err;

    std::vector<std::string> aside;
    for (const std::string& name : entries(home.agent())) {
      if (name.starts_with("spool.db.malformed-")) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), c.journal ? 2u : 1u) << check.err;
    EXPECT_TRUE(std::regex_match(aside[0], set_aside_name)) << aside[0];
    const fs::path kept = home.agent() / aside[0];
    EXPECT_EQ(platform::read_file(kept), spoilt);
    if (c.journal) {
      EXPECT_EQ(aside[1], aside[0] + "-journal");
      EXPECT_FALSE(platform::entry_exists(home.agent() / "spool.db-journal"));
    }
    // One line, naming the spool and where it went.
    const std::vector<std::string> said = lines(check.err);
    ASSERT_EQ(said.size(), 1u) << check.err;
    EXPECT_NE(said[0].find(quoted(home.spool())), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(quoted(kept)), std::string::npos) << said[0];
    if (c.journal) {
      EXPECT_NE(said[0].find(quoted(home.agent() / aside[1])), std::string::npos) << said[0];
    }
    EXPECT_TRUE(rows(home.spool()).empty());

    ASSERT_EQ(home.deliver(AgentHome::agent_id(), "friend", "new").status, 0);
    const PelkRun later = home.hook_check();
    EXPECT_EQ(later.status, 0);
    EXPECT_EQ(later.err, "");
    EXPECT_EQ(bodies_shown(later), std::vector<std::string>{"new"});
    EXPECT_EQ(platform::read_file(kept), spoilt);
  }
}

TEST(malformed_spool, deliver_refuses_it_and_writes_nothing) {
  for (const Spoil& c : kSpoils) {
    SCOPED_TRACE(c.name);
    const AgentHome home;
    prepare(home, c);
    const std::vector<std::string> before = entries(home.agent());
    const std::string spoilt = platform::read_file(home.spool());

    const PelkRun run = home.deliver(AgentHome::agent_id(), "friend", "never queued");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(quoted(home.spool())), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("not queued"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("never queued"), std::string::npos) << run.err;
    // Not set aside, not changed, and no sentinel that says a message waits.
    EXPECT_EQ(entries(home.agent()), before);
    EXPECT_EQ(platform::read_file(home.spool()), spoilt);
  }
}

TEST(headerless_inbox_files, are_moved_aside_once_under_their_names) {
  const AgentHome home;
  const fs::path folder = home.agent() / "inbox-unreadable";
  fs::create_directories(folder);
  platform::write_file(folder / "0-0.msg", "moved by an earlier check");
  platform::write_file(home.inbox() / "0-0.msg", "no header");
  platform::write_file(home.inbox() / "0-1.msg", "__REPLY_TO_:friend\nheader misspelt");
  drop_inbox_file(home.inbox(), "1-1.msg", "friend", "readable");

  const PelkRun first = home.hook_check();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(bodies_shown(first), std::vector<std::string>{"readable"});
  const std::vector<std::string> said = lines(first.err);
  ASSERT_EQ(said.size(), 2u) << first.err;
  EXPECT_NE(said[0].find(quoted(home.inbox() / "0-0.msg")), std::string::npos) << said[0];
  EXPECT_NE(said[0].find(quoted(folder / "0-0.msg.2")), std::string::npos) << said[0];
  EXPECT_NE(said[1].find(quoted(home.inbox() / "0-1.msg")), std::string::npos) << said[1];
  EXPECT_NE(said[1].find(quoted(folder / "0-1.msg")), std::string::npos) << said[1];

  EXPECT_EQ(entries(home.inbox()), std::vector<std::string>{});
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"0-0.msg", "0-0.msg.2", "0-1.msg"}));
  EXPECT_EQ(platform::read_file(folder / "0-0.msg"), "moved by an earlier check");
  EXPECT_EQ(platform::read_file(folder / "0-0.msg.2"), "no header");
  EXPECT_EQ(platform::read_file(folder / "0-1.msg"), "__REPLY_TO_:friend\nheader misspelt");

  const PelkRun second = home.hook_check();
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
}

// A flood of them costs one line, not one per file.
TEST(headerless_inbox_files, many_are_told_as_a_count) {
  const AgentHome home;
  constexpr int kFiles = 40;
  for (int n = 0; n < kFiles; ++n) {
    platform::write_file(home.inbox() / ("0-" + std::to_string(n) + ".msg"), "no header");
  }
  const PelkRun first = home.hook_check();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "");
  const std::vector<std::string> said = lines(first.err);
  ASSERT_EQ(said.size(), 1u) << first.err;
  EXPECT_NE(said[0].find(std::to_string(kFiles)), std::string::npos) << said[0];
  EXPECT_NE(said[0].find(quoted(home.agent() / "inbox-unreadable")), std::string::npos) << said[0];
  EXPECT_EQ(inbox_files(home.inbox()), 0u);
  EXPECT_EQ(entries(home.agent() / "inbox-unreadable").size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(home.hook_check().err, "");
}

}  // namespace
}  // namespace reliability

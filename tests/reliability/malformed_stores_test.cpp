// Stores that pelk can never read again. A spool that SQLite finds malformed
// is set aside by a check, for the user to keep, with a note beside it, and
// a new one takes its place with every pending message that could still be
// read; deliver refuses to queue into it. An inbox file without a header is
// moved out of the inbox once. Either way later messages are shown, and
// nothing is reported twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelk_home.h"
#include "platform/files.h"
#include "platform/sqlite.h"

#ifndef _WIN32
#include <unistd.h>
#endif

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

/// Runs checks until one shows nothing, at most `most` of them, and returns
/// every body they showed, in order. Each must exit 0.
std::vector<std::string> shown_until_quiet(const AgentHome& home, int most = 10,
                                           const fs::path& program = pelk(), Env env = {}) {
  std::vector<std::string> all;
  for (int n = 0; n < most; ++n) {
    const PelkRun check = home.hook_check(program, env);
    EXPECT_EQ(check.status, 0) << check.err;
    const std::vector<std::string> bodies = bodies_shown(check);
    if (bodies.empty()) break;
    all.insert(all.end(), bodies.begin(), bodies.end());
  }
  return all;
}

/// How often each body of `shown` came.
std::map<std::string, int> counted(const std::vector<std::string>& shown) {
  std::map<std::string, int> counts;
  for (const std::string& body : shown) ++counts[body];
  return counts;
}

/// The files of the agent directory that a check set aside: the spool, the
/// note beside it and its journal, if it had one.
std::vector<std::string> set_aside_files(const AgentHome& home) {
  std::vector<std::string> aside;
  for (const std::string& name : entries(home.agent())) {
    if (name.starts_with("spool.db.malformed-")) aside.push_back(name);
  }
  return aside;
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
    std::vector<std::string> shown = bodies_shown(check);
    // The inbox is read by the same drain, so it must not wait for a spool
    // that nothing can read; what the spool still held comes first.
    EXPECT_FALSE(shown.empty()) << check.err;

    const std::vector<std::string> aside = set_aside_files(home);
    ASSERT_EQ(aside.size(), c.journal ? 3u : 2u) << check.err;
    EXPECT_TRUE(std::regex_match(aside[0], set_aside_name)) << aside[0];
    const fs::path kept = home.agent() / aside[0];
    EXPECT_EQ(platform::read_file(kept), spoilt);
    if (c.journal) {
      EXPECT_EQ(aside[1], aside[0] + "-journal");
      EXPECT_FALSE(platform::entry_exists(home.agent() / "spool.db-journal"));
    }
    const fs::path note = home.agent() / aside.back();
    EXPECT_EQ(aside.back(), aside[0] + ".txt");
    // One line, naming the spool, where it went, and the note.
    const std::vector<std::string> said = lines(check.err);
    ASSERT_EQ(said.size(), 1u) << check.err;
    EXPECT_NE(said[0].find(quoted(home.spool())), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(quoted(kept)), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(quoted(note)), std::string::npos) << said[0];
    if (c.journal) {
      EXPECT_NE(said[0].find(quoted(home.agent() / aside[1])), std::string::npos) << said[0];
    }
    EXPECT_FALSE(platform::entry_exists(home.agent() / "spool.db.new"));
    EXPECT_FALSE(platform::entry_exists(home.agent() / "spool.db.new-journal"));

    ASSERT_EQ(home.deliver(AgentHome::agent_id(), "friend", "new").status, 0);
    const std::vector<std::string> later = shown_until_quiet(home);
    shown.insert(shown.end(), later.begin(), later.end());
    const std::map<std::string, int> times = counted(shown);
    for (const auto& [body, count] : times) EXPECT_EQ(count, 1) << body.substr(0, 12);
    EXPECT_EQ(times.count("from the inbox"), 1u);
    EXPECT_EQ(times.count("new"), 1u);
    EXPECT_EQ(home.hook_check().err, "");
    EXPECT_EQ(platform::read_file(kept), spoilt);
  }
}

// Spools damaged in ways that SQLite notices part-way. Every row that it can
// still read must reach the agent, once; what was delivered stays delivered;
// and what it cannot read stays in the set-aside file, which the note says.

/// A distinct body of 300 and more bytes, so that a page holds about a dozen.
std::string numbered(int n) {
  return "message " + std::to_string(1000 + n) + " " +
         std::string(300, static_cast<char>('a' + n % 26));
}

std::int64_t messages_root(const fs::path& spool) {
  return query_number(spool, "SELECT rootpage FROM sqlite_schema WHERE name = 'messages'");
}

/// One leaf of the messages table, a table two levels deep.
struct Leaf {
  std::int64_t page;
  std::int64_t last_id;  ///< the highest id it holds
};

/// The leaves of the messages table, in id order, as its root, an interior
/// page, names them: each cell gives a child and the highest id under it,
/// and the page header the child of the ids above them all.
std::vector<Leaf> leaves(const fs::path& spool) {
  constexpr char kInteriorTable = 0x05;
  const std::int64_t size = query_number(spool, "PRAGMA page_size");
  const std::string bytes = platform::read_file(spool);
  const std::string_view top =
      std::string_view(bytes).substr(static_cast<std::size_t>((messages_root(spool) - 1) * size),
                                     static_cast<std::size_t>(size));
  if (top[0] != kInteriorTable) throw std::runtime_error("the root is no interior page");
  std::vector<Leaf> found;
  const std::uint32_t cells = big_endian(top.substr(3, 2));
  for (std::uint32_t i = 0; i < cells; ++i) {
    const std::string_view cell = top.substr(big_endian(top.substr(12 + 2 * i, 2)));
    // The key is a varint, one byte for the ids below 128 that the rows here have.
    if ((cell[4] & 0x80) != 0) throw std::runtime_error("an id of more than one byte");
    found.push_back({.page = big_endian(cell.substr(0, 4)), .last_id = cell[4]});
  }
  found.push_back({.page = big_endian(top.substr(8, 4)),
                   .last_id = query_number(spool, "SELECT max(id) FROM messages")});
  return found;
}

void overwrite_with(const fs::path& file, std::uint64_t offset, std::string_view with) {
  std::string bytes = platform::read_file(file);
  if (offset + with.size() > bytes.size()) throw std::runtime_error("the spool is too short");
  bytes.replace(offset, with.size(), with);
  platform::write_file(file, bytes);
}

/// The ids whose rows a damage may have taken; every row outside them must
/// still be read.
struct Lost {
  std::int64_t first = std::numeric_limits<std::int64_t>::min();
  std::int64_t last = std::numeric_limits<std::int64_t>::max();
  bool contains(std::int64_t id) const { return first <= id && id <= last; }
};

struct Damage {
  const char* name;
  /// Spoils `spool` and returns the ids whose rows it may have taken.
  std::function<Lost(const fs::path& spool)> spoil;
  bool highest_id_left;  ///< the highest id the old spool gave can still be read
};

const Damage kDamages[] = {
    // A read in id order stops at the leaf, so the rows after it show that
    // the read from the other end is there.
    {"a leaf in the middle of the table overwritten",
     [](const fs::path& spool) {
       const std::vector<Leaf> all = leaves(spool);
       const std::size_t middle = all.size() / 2;
       if (middle == 0 || middle + 1 >= all.size()) throw std::runtime_error("too few leaves");
       spoil_page(spool, all[middle].page);
       return Lost{.first = all[middle - 1].last_id + 1, .last = all[middle].last_id};
     },
     true},
    // SQLite reads the rest of that page as zeros, which it takes for rows.
    {"the file cut short in the middle of a page",
     [](const fs::path& spool) {
       const std::int64_t page_size = query_number(spool, "PRAGMA page_size");
       const std::vector<Leaf> all = leaves(spool);
       const auto size = static_cast<std::int64_t>(fs::file_size(spool) / 2 + 1234);
       fs::resize_file(spool, static_cast<std::uintmax_t>(size));
       // The leaves before the first that the cut reaches are whole.
       std::size_t whole = 0;
       while (whole < all.size() && all[whole].page * page_size <= size) ++whole;
       if (whole == 0 || whole == all.size()) throw std::runtime_error("the cut misses the leaves");
       return Lost{.first = all[whole - 1].last_id + 1};
     },
     true},
    // The rows themselves are whole, but SQLite finds none of them.
    {"the root of the table overwritten",
     [](const fs::path& spool) {
       spoil_page(spool, messages_root(spool));
       return Lost{};
     },
     true},
    {"garbage after the header, where the schema starts",
     [](const fs::path& spool) {
       overwrite_with(spool, 100, std::string(200, '\x5a'));
       return Lost{};
     },
     false},
    {"the header overwritten",
     [](const fs::path& spool) {
       overwrite_with(spool, 0, std::string(100, '\xff'));
       return Lost{};
     },
     false},
};

/// A spool made by pelk that holds `numbered` rows 0 to 60 under ids 1 to
/// 61, every third of them after the first delivered: its pending bodies.
std::map<std::int64_t, std::string> seed_many(const AgentHome& home) {
  if (home.deliver(AgentHome::agent_id(), "friend", numbered(0)).status != 0) {
    throw std::runtime_error("deliver failed while seeding");
  }
  std::map<std::int64_t, std::string> pending = {{1, numbered(0)}};
  platform::Database db(home.spool());
  platform::execute(db, "BEGIN");
  for (int n = 1; n <= 60; ++n) {
    platform::Statement insert = db.prepare(
        "INSERT INTO messages (id, from_id, body, created_at, delivered)"
        " VALUES (?1, 'friend', ?2, 0, ?3)");
    insert.bind_int64(1, n + 1);
    insert.bind_text(2, numbered(n));
    insert.bind_int64(3, n % 3 == 0 ? 1 : 0);
    insert.step();
    if (n % 3 != 0) pending.emplace(n + 1, numbered(n));
  }
  platform::execute(db, "COMMIT");
  return pending;
}

/// The bodies of `pending` that `lost` leaves.
std::vector<std::string> kept(const std::map<std::int64_t, std::string>& pending,
                              const Lost& lost) {
  std::vector<std::string> bodies;
  for (const auto& [id, body] : pending) {
    if (!lost.contains(id)) bodies.push_back(body);
  }
  return bodies;
}

/// Whether SQLite calls `spool` malformed when a check reads it.
bool malformed(const fs::path& spool) {
  const std::optional<int> failure = failure_reading_pending(spool);
  return failure == kSqliteCorrupt || failure == kSqliteNotADatabase;
}

TEST(malformed_spool, every_row_left_readable_is_shown_once) {
  for (const Damage& c : kDamages) {
    SCOPED_TRACE(c.name);
    const AgentHome home;
    const std::map<std::int64_t, std::string> pending = seed_many(home);
    const Lost lost = c.spoil(home.spool());
    ASSERT_TRUE(malformed(home.spool()));
    const std::vector<std::string> readable = kept(pending, lost);

    const std::vector<std::string> from_spool = shown_until_quiet(home);
    const std::map<std::string, int> shown = counted(from_spool);
    for (const std::string& body : readable) {
      EXPECT_EQ(shown.count(body), 1u) << body.substr(0, 12);
    }
    for (const auto& [body, times] : shown) {
      EXPECT_EQ(times, 1) << body.substr(0, 12);
      EXPECT_TRUE(std::any_of(pending.begin(), pending.end(),
                              [&](const auto& row) { return row.second == body; }))
          << "never pending: " << body.substr(0, 12);
    }
    // The note counts what came over, and sends the user to the rest.
    const std::vector<std::string> aside = set_aside_files(home);
    ASSERT_EQ(aside.size(), 2u);
    const std::string note = platform::read_file(home.agent() / aside[1]);
    EXPECT_NE(note.find("\n" + std::to_string(from_spool.size()) + " pending messages"),
              std::string::npos)
        << note;
    EXPECT_NE(note.find("may remain in the set-aside file"), std::string::npos) << note;

    // A later message takes an id above every old one that can be known, so
    // it never takes the saved long body of an earlier message of that id.
    ASSERT_EQ(home.deliver(AgentHome::agent_id(), "friend", "later").status, 0);
    const std::vector<Row> now = rows(home.spool());
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(now.back().body, "later");
    if (c.highest_id_left) {
      EXPECT_GT(now.back().id, 61);
    }
    EXPECT_EQ(shown_until_quiet(home), std::vector<std::string>{"later"});
  }
}

// A check killed at any step of the swap leaves the malformed spool or the
// new one in place, and the next check ends the work: nothing lost, nothing
// shown twice.
TEST(malformed_spool, a_check_killed_while_replacing_it_shows_nothing_twice) {
  for (const char* point :
       {"salvage-before-commit", "salvage-after-commit", "salvage-after-set-aside"}) {
    SCOPED_TRACE(point);
    const AgentHome home;
    const std::map<std::int64_t, std::string> pending = seed_many(home);
    const std::vector<std::string> readable = kept(pending, kDamages[0].spoil(home.spool()));

    const PelkRun killed = home.hook_check(pelk_stop_points(), {{"PELK_STOP_AT", point}});
    EXPECT_NE(killed.status, 0);
    EXPECT_EQ(killed.out, "");
    EXPECT_TRUE(malformed(home.spool()));

    const std::map<std::string, int> shown = counted(shown_until_quiet(home));
    for (const std::string& body : readable) {
      EXPECT_EQ(shown.count(body), 1u) << body.substr(0, 12);
    }
    for (const auto& [body, times] : shown) EXPECT_EQ(times, 1) << body.substr(0, 12);
    EXPECT_FALSE(platform::entry_exists(home.agent() / "spool.db.new"));
  }
}

// Checks that find the same malformed spool at once take turns: one replaces
// it, the others then find the new spool.
TEST(malformed_spool, checks_at_once_replace_it_once) {
  const AgentHome home;
  const std::map<std::int64_t, std::string> pending = seed_many(home);
  const std::vector<std::string> readable = kept(pending, kDamages[0].spoil(home.spool()));

  constexpr int kChecks = 6;
  std::vector<PelkRun> runs(kChecks);
  std::vector<std::thread> threads;
  for (int n = 0; n < kChecks; ++n) {
    threads.emplace_back([&, n] { runs[static_cast<std::size_t>(n)] = home.hook_check(); });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> all;
  for (const PelkRun& run : runs) {
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> bodies = bodies_shown(run);
    all.insert(all.end(), bodies.begin(), bodies.end());
  }
  const std::vector<std::string> rest = shown_until_quiet(home);
  all.insert(all.end(), rest.begin(), rest.end());
  const std::map<std::string, int> shown = counted(all);
  for (const std::string& body : readable) EXPECT_EQ(shown.count(body), 1u) << body.substr(0, 12);
  for (const auto& [body, times] : shown) EXPECT_EQ(times, 1) << body.substr(0, 12);
}

// The note beside the set-aside spool is where the user finds out what
// happened: it names the file, what went to the new spool, and what to do.
TEST(malformed_spool, the_note_says_what_was_set_aside_and_what_came_over) {
  const AgentHome home;
  const std::map<std::int64_t, std::string> pending = seed_many(home);
  const std::size_t readable = kept(pending, kDamages[0].spoil(home.spool())).size();
  const PelkRun check = home.hook_check();
  const std::vector<std::string> aside = set_aside_files(home);
  ASSERT_EQ(aside.size(), 2u) << check.err;
  const std::string note = platform::read_file(home.agent() / aside[1]);
  EXPECT_NE(note.find(platform::to_utf8(home.agent() / aside[0])), std::string::npos) << note;
  EXPECT_NE(note.find(std::to_string(readable) + " pending messages"), std::string::npos) << note;
  EXPECT_NE(note.find(".recover"), std::string::npos) << note;
  // No message text: a note is no place for what only the agent may read.
  for (const auto& [id, body] : pending) EXPECT_EQ(note.find(body.substr(0, 12)), std::string::npos);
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

// A spool that its user cannot open: a deliver run with sudo made it, or
// the agent directory, root's. Every check and deliver fails on it, so the
// text must say whose it is and how to give it back. Root opens anything,
// so pelk runs as another user here, through setpriv.

#ifndef _WIN32
/// The program `name` in a directory of PATH, or nothing.
std::optional<fs::path> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  for (std::string_view rest = path ? path : ""; !rest.empty();) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (platform::entry_exists(candidate)) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

void change_owner(const fs::path& path, std::uint32_t user) {
  if (::lchown(path.c_str(), user, user) != 0) {
    throw std::system_error(errno, std::generic_category(), "chown " + path.string());
  }
}

void change_owner_of_tree(const fs::path& root, std::uint32_t user) {
  change_owner(root, user);
  for (const auto& entry : fs::recursive_directory_iterator(root)) change_owner(entry.path(), user);
}
#endif

TEST(spool_of_another_user, every_check_and_deliver_names_the_owner_and_the_remedy) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows decides access by ACLs, and pelk names no owner there";
#else
  const std::optional<platform::Ownership> me = platform::current_user();
  if (!me || me->user != 0) {
    GTEST_SKIP() << "needs root, to give the spool to one user and run pelk as another";
  }
  const std::optional<fs::path> setpriv = on_path("setpriv");
  if (!setpriv) GTEST_SKIP() << "no setpriv on PATH to run pelk as another user";
  constexpr std::uint32_t kUser = 65534;
  const std::string user = std::to_string(kUser);

  struct Case {
    const char* name;
    std::function<void(const AgentHome&)> spoil;  ///< after the home is the user's
    std::function<fs::path(const AgentHome&)> named;
    std::string remedy;  ///< the command, before the path
    bool check_fails;    ///< a check finds anything to open (a spool)
  };
  const Case kCases[] = {
      {"the spool made by a deliver run with sudo",
       [](const AgentHome& home) {
         if (home.deliver(AgentHome::agent_id(), "friend", "as root").status != 0) {
           throw std::runtime_error("deliver failed while seeding");
         }
         change_owner(home.spool(), 0);
       },
       [](const AgentHome& home) { return home.spool(); }, "sudo chown " + user + ":" + user,
       true},
      {"the agent directory root's",
       [](const AgentHome& home) {
         change_owner(home.agent(), 0);
         fs::permissions(home.agent(), fs::perms(0755));
       },
       [](const AgentHome& home) { return home.agent(); }, "sudo chown -R " + user + ":" + user,
       false},
      {"the user's own spool, made read-only",
       [](const AgentHome& home) {
         add_pending_row(home.spool(), "friend", "pending");
         change_owner(home.spool(), kUser);
         fs::permissions(home.spool(), fs::perms(0400));
       },
       [](const AgentHome& home) { return home.spool(); }, "chmod u+rw", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const AgentHome home;
    change_owner_of_tree(home.path(), kUser);
    c.spoil(home);
    const fs::path named = c.named(home);
    const auto as_user = [&](std::vector<std::string> args, std::string_view input) {
      std::vector<std::string> all = {"--reuid=" + user, "--regid=" + user, "--clear-groups",
                                      platform::to_utf8(pelk())};
      all.insert(all.end(), args.begin(), args.end());
      return home.run({.program = *setpriv, .args = all, .input = input});
    };
    const std::string remedy = c.remedy + " '" + platform::to_utf8(named) + "'";

    const PelkRun deliver = as_user({"deliver", AgentHome::agent_id(), "friend"}, "hello\n");
    EXPECT_EQ(deliver.status, 1) << deliver.err;
    EXPECT_NE(deliver.err.find(quoted(named)), std::string::npos) << deliver.err;
    EXPECT_NE(deliver.err.find(remedy), std::string::npos) << deliver.err;

    const PelkRun check =
        as_user({"hook-check"}, nlohmann::json{{"session_id", AgentHome::session_id()}}.dump());
    EXPECT_EQ(check.status, 0);
    if (c.check_fails) {
      EXPECT_NE(check.err.find(remedy), std::string::npos) << check.err;
    } else {
      EXPECT_EQ(check.err, "");
    }
  }
#endif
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

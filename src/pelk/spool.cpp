#include "pelk/spool.h"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "pelk/access_advice.h"
#include "pelk/output.h"
#include "pelk/spool_salvage.h"
#include "pelk/stop_point.h"
#include "platform/files.h"

namespace pelk {
namespace {

// The very text that every other user of the spool creates the table with,
// so the stored schema reads the same whoever created it first.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";
static_assert(kCreateTable.size() == 306);

// Delivered rows stay in the table, so without an index every drain would
// read the whole history.
constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages(delivered, id)";

constexpr std::string_view kSelectPending =
    "SELECT id, from_id, body FROM messages"
    " WHERE delivered = 0 AND (ttl_seconds = 0 OR created_at + ttl_seconds > ?1)"
    " ORDER BY id";

constexpr std::string_view kAnyPending =
    "SELECT 1 FROM messages"
    " WHERE delivered = 0 AND (ttl_seconds = 0 OR created_at + ttl_seconds > ?1)"
    " LIMIT 1";

constexpr std::string_view kFindIndex =
    "SELECT count(*) FROM sqlite_schema"
    " WHERE type = 'index' AND name = 'messages_pending' AND tbl_name = 'messages'";

constexpr std::string_view kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)";

// The inbox files a reply showed, recorded in the transaction that marks
// its rows, so that a file left behind (one nobody may remove, or one a
// killed check had no time to remove) is known as shown and is not shown
// again. A table of its own: the messages table is read by other programs
// and stays as it is. Made by the first drain that records a file.
constexpr std::string_view kCreateShown =
    "CREATE TABLE IF NOT EXISTS shown_inbox_files ("
    "name TEXT PRIMARY KEY, version TEXT NOT NULL)";

constexpr std::string_view kFindShown =
    "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'shown_inbox_files'";

constexpr std::string_view kSelectShown = "SELECT name, version FROM shown_inbox_files";

constexpr std::string_view kRememberShown =
    "INSERT OR REPLACE INTO shown_inbox_files (name, version) VALUES (?1, ?2)";

constexpr std::string_view kForgetShown = "DELETE FROM shown_inbox_files WHERE name = ?1";

constexpr std::array<std::string_view, 6> kColumns = {"id",         "from_id",     "body",
                                                      "created_at", "ttl_seconds", "delivered"};

/// SQLite's reason, with who owns what it could not open or write where
/// that is the cause: for a spool that a deliver run with sudo left to root,
/// SQLite says only "unable to open database file", at every check.
std::string with_access_advice(const std::filesystem::path& file, std::string reason, int code) {
  const int primary = code & 0xff;
  if (primary != SQLITE_CANTOPEN && primary != SQLITE_READONLY && primary != SQLITE_PERM) {
    return reason;
  }
  const std::string advice = spool_access_advice(file);
  return advice.empty() ? reason : reason + "; " + advice;
}

/// Runs `step`, turning a SQLite failure into one that names `file`.
template <typename Step>
auto naming(const std::filesystem::path& file, Step&& step) {
  try {
    return step();
  } catch (const platform::SqliteError& e) {
    throw SpoolError("spool " + quote_value(platform::to_utf8(file)) + ": " +
                         with_access_advice(file, e.what(), e.code()),
                     e.code());
  }
}

/// Throws unless the messages table has every column pelk reads or writes.
/// A table made by someone else with a column missing would otherwise fail
/// half-way through a drain with a less telling error.
void check_columns(platform::Database& db) {
  platform::Statement info = db.prepare("PRAGMA table_info(messages)");
  std::set<std::string, std::less<>> present;
  while (info.step()) present.insert(info.column_text(1));
  for (const std::string_view column : kColumns) {
    if (!present.contains(column)) {
      throw platform::SqliteError::misuse("the messages table has no column " +
                                          quote_value(column));
    }
  }
}

/// What a connection waits for a lock: SQLite's busy timeout, as the
/// platform layer sets it.
constexpr std::string_view kBusyTimeout = "PRAGMA busy_timeout = 5000";
constexpr std::chrono::milliseconds kMostLockWait{5000};

/// How long a drain waits while only readers keep the spool (a viewer, a
/// backup): they may stay for minutes, and the agent's tool call waits.
constexpr std::chrono::milliseconds kMostReaderWait{1000};

std::filesystem::path with_suffix(std::filesystem::path path, std::string_view suffix) {
  path += suffix;
  return path;
}

/// Throws unless the spool and the files SQLite opens beside it are regular
/// files where they exist. SQLite opens whatever is there, and waits there:
/// the open of a FIFO stops until a writer comes (a hot journal's is opened
/// for reading, the spool's read waits for data), so a check would hang
/// holding the write lock. A link to /dev/zero would take every message in
/// and keep none. Looked at without opening anything.
void require_regular_files(const std::filesystem::path& file) {
  for (const std::string_view suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::filesystem::path path = with_suffix(file, suffix);
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found ||
        status.type() == std::filesystem::file_type::regular) {
      continue;
    }
    // What cannot be looked at is left to SQLite's own open, which says why.
    if (error) continue;
    throw std::filesystem::filesystem_error("not a regular file", path,
                                            std::make_error_code(std::errc::invalid_argument));
  }
}

platform::Database open_spool(const std::filesystem::path& file) {
  require_regular_files(file);
  // Made here, not by SQLite, whose new files anyone may read under the
  // usual umask; the journals it makes beside the spool take its mode.
  try {
    platform::create_private_file(file);
  } catch (const std::filesystem::filesystem_error& e) {
    const std::string advice =
        e.code() == std::errc::permission_denied ? spool_access_advice(file) : std::string();
    if (advice.empty()) throw;
    throw SpoolError("spool " + quote_value(platform::to_utf8(file)) + ": cannot create it: " +
                         e.code().message() + "; " + advice,
                     SQLITE_CANTOPEN);
  }
  return platform::Database(file);
}

/// `now` in UTC as YYYYMMDDTHHMMSSZ, which sorts as the times do.
std::string utc_stamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto second = floor<seconds>(now);
  const auto day = floor<days>(second);
  const year_month_day date(day);
  const hh_mm_ss time(second - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

/// The first name "<file>.malformed-<stamp>", then with ".2", ".3" and so on,
/// that names nothing yet, with its journal's name.
std::filesystem::path free_set_aside_name(const std::filesystem::path& file) {
  const std::filesystem::path base =
      with_suffix(file, ".malformed-" + utc_stamp(std::chrono::system_clock::now()));
  std::filesystem::path name = base;
  for (int n = 2; platform::entry_exists(name) || platform::entry_exists(with_suffix(name, "-journal")) ||
                  platform::entry_exists(with_suffix(name, ".txt"));
       ++n) {
    name = with_suffix(base, "." + std::to_string(n));
  }
  return name;
}

/// Makes a set-aside file private; one that stays as readable as the spool
/// was is still kept, so a failure here is no reason to fail.
void make_private_if_possible(const std::filesystem::path& file) noexcept {
  try {
    platform::make_private(file);
  } catch (...) {
  }
}

/// Keeps the malformed spool `file` under a set-aside name while it stays
/// where it is, so that the new spool can then replace it in one rename:
/// a second name for the same file, or a copy where the file system has no
/// such names. Its journal is moved first, so that a new spool at `file`
/// can never take it for its own.
SetAside keep_aside(const std::filesystem::path& file) {
  const std::filesystem::path journal = with_suffix(file, "-journal");
  SetAside aside{.spool = free_set_aside_name(file), .journal = std::nullopt};
  if (platform::entry_exists(journal)) {
    aside.journal = with_suffix(aside.spool, "-journal");
    platform::rename_file(journal, *aside.journal);
  }
  try {
    std::error_code no_link;
    std::filesystem::create_hard_link(file, aside.spool, no_link);
    if (no_link) std::filesystem::copy_file(file, aside.spool);
  } catch (const std::filesystem::filesystem_error&) {
    if (aside.journal) {
      std::error_code ignored;
      std::filesystem::rename(*aside.journal, journal, ignored);
    }
    throw;
  }
  make_private_if_possible(aside.spool);
  if (aside.journal) make_private_if_possible(*aside.journal);
  return aside;
}

/// Fills the new spool `fresh` at `file`, in the transaction its caller
/// began, with `readable`'s pending rows under their own ids, and nothing
/// else: a spool left half-built by a check that was killed is built again.
void carry_over(platform::Database& fresh, const std::filesystem::path& file,
                const Readable& readable) {
  naming(file, [&] {
    platform::execute(fresh, "DELETE FROM messages");
    platform::execute(fresh, "DELETE FROM sqlite_sequence");
    for (const StoredRow& row : readable.pending) {
      platform::Statement insert = fresh.prepare(
          "INSERT INTO messages (id, from_id, body, created_at, ttl_seconds)"
          " VALUES (?1, ?2, ?3, ?4, ?5)");
      insert.expect_parameter_count(5);
      insert.bind_int64(1, row.id);
      insert.bind_text(2, row.from_id);
      insert.bind_text(3, row.body);
      insert.bind_int64(4, row.created_at);
      insert.bind_int64(5, row.ttl_seconds);
      insert.step();
    }
    // Ids go on after the highest one the old spool had given.
    platform::Statement sequence = fresh.prepare(
        "INSERT INTO sqlite_sequence (name, seq) SELECT 'messages', ?1"
        " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'messages')");
    sequence.bind_int64(1, readable.highest_id);
    sequence.step();
    platform::Statement raise =
        fresh.prepare("UPDATE sqlite_sequence SET seq = max(seq, ?1) WHERE name = 'messages'");
    raise.bind_int64(1, readable.highest_id);
    raise.step();
  });
}

/// The note beside a set-aside spool, for the user who finds it there.
std::string set_aside_note(const std::filesystem::path& file, const Replaced& replaced,
                           std::string_view reason) {
  std::string text = "pelk set this spool aside at " +
                     utc_stamp(std::chrono::system_clock::now()) +
                     ", because SQLite found it malformed:\n  " + std::string(reason) + "\n\n";
  text += "Set aside: " + platform::to_utf8(replaced.aside.spool) + "\n";
  if (replaced.aside.journal) {
    text += "Its rollback journal: " + platform::to_utf8(*replaced.aside.journal) + "\n";
  }
  text += "\n" + std::to_string(replaced.carried_over) +
          " pending messages that could still be read went into the new spool, " +
          platform::to_utf8(file) +
          ", which shows them to the agent as usual.\n"
          "Pending messages that SQLite could not read may remain in the set-aside file;\n"
          "SQLite's command-line shell may get more out of it:\n"
          "  sqlite3 \"" +
          platform::to_utf8(replaced.aside.spool) +
          "\" .recover\n"
          "pelk does not read the set-aside file again: remove it, and this note, once you\n"
          "no longer need them.\n";
  return text;
}

/// Whether the spool `file` may hold a message pending at `now`, asked with
/// SQLite in one read.
bool any_pending(const std::filesystem::path& file, std::int64_t now) {
  return naming(file, [&] {
    platform::Database db = open_spool(file);
    // Asked first, so that a spool without the index costs no failed
    // prepare: an exception costs more than the whole check.
    platform::Statement index = db.prepare(kFindIndex);
    if (!index.step() || index.column_int64(0) == 0) return true;
    platform::Statement select = db.prepare(kAnyPending);
    select.expect_parameter_count(1);
    select.bind_int64(1, now);
    return select.step();
  });
}

// The quiet-state memory: a spool that had nothing pending at one check is
// remembered, so that the checks that follow need not open it until someone
// has written to it.
//
// A host runs hook-check after every tool call, and nearly always nothing
// waits. Opening the spool with SQLite is then most of what the check costs
// (about 0.8 ms of a static pelk's start on a virtual machine), in page
// faults on SQLite's code and memory far more than in its work. The bench
// row hook_check/empty_spool shows it: run as a host runs it, a check of an
// agent with an empty spool cost 1.0 ms over a no-op with this memory and
// 2.6 ms without it, in the same run.
//
// Why a spool in the remembered state still has nothing pending:
// - every commit to a database in rollback-journal mode raises the change
//   counter in its header, so any write since the look changes the state;
// - a spool deleted and made anew may start its counter again, but it gets
//   a new last write time;
// - a commit under way keeps a journal beside the file, and such a spool
//   has no state at all;
// - time only takes messages away (expiry), it never makes one pending;
// - the state is taken before and after the look with SQLite, and is
//   remembered only when the two agree.

// SQLite's file header is the first 100 bytes. Its magic text, then at
// offsets 18 and 19 the write and read versions: 1 for a rollback journal,
// 2 for a write-ahead log, where commits leave the main file's change
// counter alone.
constexpr std::size_t kHeaderSize = 100;
constexpr std::string_view kMagic{"SQLite format 3\0", 16};
constexpr std::size_t kWriteVersion = 18;
constexpr std::size_t kReadVersion = 19;

std::string hex(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    text += kDigits[value >> 4];
    text += kDigits[value & 0xf];
  }
  return text;
}

/// What one look at the spool tells of its state without opening it with
/// SQLite: its header, which holds the change counter that every writer of
/// a rollback-journal database raises on each commit, and the file's last
/// write time, for a spool made anew, whose counter starts again. Nothing
/// when the file cannot vouch for its state that way: it is not such a
/// database (in write-ahead-log mode, commits leave the main file alone),
/// or a journal lies beside it, which means a write under way or one to
/// roll back.
std::optional<std::string> spool_state(const std::filesystem::path& spool) noexcept {
  try {
    const platform::FileHead head = platform::read_file_head(spool, kHeaderSize);
    if (head.bytes.size() < kHeaderSize || !head.bytes.starts_with(kMagic) ||
        head.bytes[kWriteVersion] != 1 || head.bytes[kReadVersion] != 1) {
      return std::nullopt;
    }
    // Looked for after the header was read: in the journal modes that keep
    // it on disk (pelk's and SQLite's default among them), a journal
    // appears before a writer touches the file and goes only once its
    // commit is complete, so a header read in the middle of a commit is
    // not taken.
    if (platform::entry_exists(with_suffix(spool, "-journal"))) return std::nullopt;
    return std::to_string(head.stamp.modified) + " " + hex(head.bytes) + "\n";
  } catch (...) {
    return std::nullopt;
  }
}

/// Whether `state` is the one last remembered in `quiet_state` as having
/// nothing pending.
bool remembered_as_quiet(const std::filesystem::path& quiet_state,
                         std::string_view state) noexcept {
  try {
    // A longer file cannot hold `state`, so there is no need to read more.
    return platform::read_if_readable(quiet_state, state.size()) == state;
  } catch (...) {
    return false;  // out of memory for the comparison's text
  }
}

/// Remembers `state` as having nothing pending. Only an optimisation: a
/// failure to write is ignored, and the next check opens the spool again.
void remember_as_quiet(const std::filesystem::path& quiet_state, std::string_view state) noexcept {
  try {
    platform::replace_file(quiet_state, state);
  } catch (...) {
    // The next check opens the spool, as if nothing had been remembered.
  }
}

}  // namespace

bool SpoolError::malformed() const noexcept {
  const int primary = code_ & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool SpoolError::busy() const noexcept {
  const int primary = code_ & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Spool::Spool(const std::filesystem::path& file)
    : file_(file), db_(naming(file, [&] { return open_spool(file); })) {
  naming(file_, [&] {
    platform::execute(db_, kCreateTable);
    check_columns(db_);
    platform::execute(db_, kCreateIndex);
  });
}

void Spool::visit_pending(std::int64_t now,
                          const std::function<bool(std::int64_t, const Message&)>& visit) {
  // Built before the loop: an exception from `visit` itself must not be
  // reported as a spool failure.
  platform::Statement select = naming(file_, [&] {
    platform::Statement statement = db_.prepare(kSelectPending);
    statement.expect_parameter_count(1);
    statement.bind_int64(1, now);
    return statement;
  });
  while (naming(file_, [&] { return select.step(); })) {
    const Message message{.sender = select.column_text(1), .body = select.column_text(2)};
    if (!visit(select.column_int64(0), message)) break;
  }
}

void Spool::mark_delivered(std::int64_t id) {
  naming(file_, [&] {
    platform::Statement update = db_.prepare(kMarkDelivered);
    update.expect_parameter_count(1);
    update.bind_int64(1, id);
    update.step();
  });
}

std::map<std::string, std::string> Spool::shown_inbox_files() {
  return naming(file_, [&] {
    std::map<std::string, std::string> shown;
    if (!shown_table_) {
      platform::Statement find = db_.prepare(kFindShown);
      shown_table_ = find.step() && find.column_int64(0) != 0;
      if (!shown_table_) return shown;
    }
    platform::Statement select = db_.prepare(kSelectShown);
    while (select.step()) shown.emplace(select.column_text(0), select.column_text(1));
    return shown;
  });
}

void Spool::remember_shown_inbox_file(std::string_view key, std::string_view version) {
  naming(file_, [&] {
    if (!shown_table_) platform::execute(db_, kCreateShown);
    shown_table_ = true;
    platform::Statement insert = db_.prepare(kRememberShown);
    insert.expect_parameter_count(2);
    insert.bind_text(1, key);
    insert.bind_text(2, version);
    insert.step();
  });
}

void Spool::forget_shown_inbox_file(std::string_view key) {
  naming(file_, [&] {
    platform::Statement remove = db_.prepare(kForgetShown);
    remove.expect_parameter_count(1);
    remove.bind_text(1, key);
    remove.step();
  });
}

void Spool::write_out_changes() {
  naming(file_, [&] {
    // A COMMIT raises the change counter on the first page. Unless that page
    // is in the journal already, the COMMIT would add it there, and a disk
    // with no room left would fail it after the reply. Writing the header's
    // user_version with the value it has changes nothing but puts the page
    // in the journal now.
    platform::Statement read = db_.prepare("PRAGMA user_version");
    const std::int64_t version = read.step() ? read.column_int64(0) : 0;
    platform::execute(db_, "PRAGMA user_version = " + std::to_string(version));
    db_.write_changed_pages();
  });
}

void Spool::add(const Message& message, std::int64_t now) {
  naming(file_, [&] {
    platform::Statement insert = db_.prepare(kInsert);
    insert.expect_parameter_count(4);
    insert.bind_text(1, message.sender);
    insert.bind_text(2, message.body);
    insert.bind_int64(3, now);
    insert.bind_int64(4, 0);
    insert.step();
  });
}

void Spool::execute(std::string_view sql) {
  naming(file_, [&] { platform::execute(db_, sql); });
}

bool Spool::try_execute(std::string_view sql) {
  execute("PRAGMA busy_timeout = 0");
  bool done = true;
  try {
    platform::execute(db_, sql);
  } catch (const platform::SqliteError& e) {
    if ((e.code() & 0xff) != SQLITE_BUSY) {
      execute(kBusyTimeout);
      throw SpoolError("spool " + quote_value(platform::to_utf8(file_)) + ": " + e.what(),
                       e.code());
    }
    done = false;
  }
  execute(kBusyTimeout);
  return done;
}

bool may_have_pending(const std::filesystem::path& file, const std::filesystem::path& quiet_state,
                      std::int64_t now) {
  if (!platform::entry_exists(file)) return false;
  const std::optional<std::string> before = spool_state(file);
  if (before && remembered_as_quiet(quiet_state, *before)) return false;
  if (any_pending(file, now)) return true;
  // Only a state that stayed the same throughout the look is remembered, so
  // a commit that came in between is never taken for part of it.
  if (before && spool_state(file) == before) remember_as_quiet(quiet_state, *before);
  return false;
}

std::optional<Replaced> replace_malformed(const std::filesystem::path& file,
                                          std::string_view reason) {
  const std::optional<platform::FileStamp> malformed = platform::file_stamp(file);
  if (!malformed) return std::nullopt;
  const Readable readable = read_malformed_spool(file);

  // Built under a name of its own beside the spool. Its exclusive lock,
  // kept to the end (locking_mode EXCLUSIVE keeps it after the COMMIT), is
  // what makes checks that found the same malformed spool take turns: the
  // next one finds the spool replaced, and leaves it be.
  const std::filesystem::path building = with_suffix(file, ".new");
  std::optional<platform::Database> fresh;
  naming(building, [&] {
    fresh.emplace(open_spool(building));
    platform::execute(*fresh, kCreateTable);
    platform::execute(*fresh, kCreateIndex);
    platform::execute(*fresh, "PRAGMA locking_mode = EXCLUSIVE");
    platform::execute(*fresh, "BEGIN EXCLUSIVE");
  });
  const std::optional<platform::FileStamp> now = platform::file_stamp(file);
  if (!now || now->identity != malformed->identity) return std::nullopt;
  carry_over(*fresh, building, readable);
  stop_point("salvage-before-commit");
  naming(building, [&] { platform::execute(*fresh, "COMMIT"); });
  stop_point("salvage-after-commit");

  Replaced replaced{.aside = keep_aside(file),
                    .note = {},
                    .carried_over = readable.pending.size()};
  stop_point("salvage-after-set-aside");
#ifdef _WIN32
  // Windows renames no file that SQLite holds open.
  fresh.reset();
#endif
  platform::rename_file(building, file);
  fresh.reset();
  // What the exclusive locking mode leaves of the journal: a header of
  // zeros, under the name it was built with.
  std::error_code ignored;
  std::filesystem::remove(with_suffix(file, ".new-journal"), ignored);

  replaced.note = with_suffix(replaced.aside.spool, ".txt");
  platform::replace_file(replaced.note, set_aside_note(file, replaced, reason));
  return replaced;
}

Transaction::Transaction(Spool& spool, Lock lock) : spool_(spool) {
  if (lock == Lock::kWrite) {
    spool_.execute("BEGIN IMMEDIATE");
    return;
  }
  // SQLite's own wait for the exclusive lock holds the pending lock all the
  // while, which keeps every other connection from reading: each check
  // queued behind one that waits for a reader would wait out its own time
  // after it. Asked again and again instead, the lock is had as soon as no
  // one holds the spool, and a check finds out who keeps it: another writer
  // (a drain or a deliver, for milliseconds), which it waits for as long as
  // SQLite would, or only readers, which it gives up on sooner.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::duration kept_by_readers{};
  while (!spool_.try_execute("BEGIN EXCLUSIVE")) {
    const Clock::time_point asked = Clock::now();
    const bool writer = !spool_.try_execute("BEGIN IMMEDIATE");
    if (!writer) spool_.execute("ROLLBACK");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!writer) kept_by_readers += Clock::now() - asked;
    if (kept_by_readers > kMostReaderWait || Clock::now() - start > kMostLockWait) {
      throw std::runtime_error("spool " + quote_value(platform::to_utf8(spool_.file())) +
                               ": another program holds it, so nothing is handed over now: "
                               "database is locked");
    }
  }
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    spool_.execute("ROLLBACK");
  } catch (...) {
    // SQLite rolls back by itself when the connection closes; nothing is lost.
  }
}

void Transaction::commit() {
  fail_point("commit");
  spool_.execute("COMMIT");
  open_ = false;
}

std::int64_t unix_seconds() {
  // Since C++20 the system clock's epoch is the Unix epoch everywhere.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

}  // namespace pelk

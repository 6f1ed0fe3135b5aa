// The spool: an agent's SQLite queue of messages, spool.db in its directory,
// with the memory of the state in which it last had nothing pending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pelk/message.h"
#include "platform/sqlite.h"

namespace pelk {

/// A failed SQLite call on a spool: its text names the spool's path and
/// SQLite's reason (never a message body).
class SpoolError : public std::runtime_error {
 public:
  SpoolError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}

  /// Whether SQLite found the file malformed: pages that contradict one
  /// another, or no database at all. Such a spool fails every read from now
  /// on, and no retry mends it.
  bool malformed() const noexcept;

  /// Whether another connection held a lock that SQLite waited for in vain:
  /// the spool is fine, and a later try may succeed.
  bool busy() const noexcept;

 private:
  int code_;  ///< SQLite's extended result code
};

/// A connection to one spool, with its table and index in place. Every
/// failure throws std::runtime_error whose text names the spool's path and
/// SQLite's reason (never a message body): a SpoolError for SQLite's, and
/// for a spool that the file system's permissions keep from being created
/// (with who owns what stands in the way, see access_advice.h), a
/// std::filesystem::filesystem_error for any other that cannot be created.
/// A SpoolError for a spool that cannot be opened or written names the
/// owner and mode of the spool, its journal or its directory where they
/// are the cause.
/// A new spool file is private to its owner (platform::create_private_file).
class Spool {
 public:
  /// Opens `file`, creating it and the schema when missing, and checks that
  /// the messages table has every column pelk uses.
  explicit Spool(const std::filesystem::path& file);

  /// Calls `visit` with each pending message in id order, until it returns
  /// false. Pending means not delivered and not expired at `now` (seconds
  /// since the Unix epoch); a ttl_seconds of 0 never expires.
  void visit_pending(std::int64_t now,
                     const std::function<bool(std::int64_t id, const Message&)>& visit);

  /// Marks row `id` delivered; the row itself stays.
  void mark_delivered(std::int64_t id);

  /// The inbox files that a committed reply showed, and that a check has
  /// not yet seen gone: each file's key (inbox_file_key()) with the version
  /// that was shown. None while no inbox file was ever recorded.
  std::map<std::string, std::string> shown_inbox_files();

  /// Records, in the open transaction, that the inbox file `key` was shown
  /// as `version` (its identity, size and last write), replacing what was
  /// recorded for that name before.
  void remember_shown_inbox_file(std::string_view key, std::string_view version);

  /// Drops the record of the inbox file `key`, which is gone.
  void forget_shown_inbox_file(std::string_view key);

  /// Writes every change of the open transaction to the spool file and its
  /// journal now, so that its COMMIT needs no new room on the disk: a disk
  /// that is full fails this, before a reply has shown anything, and never
  /// the COMMIT after the reply.
  void write_out_changes();

  /// Queues `message`, created at `now`, with no expiry.
  void add(const Message& message, std::int64_t now);

  /// Runs `sql`, one statement without parameters, to its end.
  void execute(std::string_view sql);

  /// The same, once, without waiting for a lock another connection holds:
  /// returns false where SQLite says the database is busy.
  bool try_execute(std::string_view sql);

  const std::filesystem::path& file() const noexcept { return file_; }

 private:
  std::filesystem::path file_;
  platform::Database db_;
  bool shown_table_ = false;  ///< the table of shown inbox files is known to exist
};

/// Whether the spool `file` may hold a message pending at `now`: false only
/// when it surely holds none. A missing spool holds none and is not created.
/// Most hook events find nothing pending, so this is the first thing every
/// check asks, at the least cost:
/// - a spool in the state that `quiet_state` remembers (the file where the
///   last look that found nothing pending left the spool's state) still has
///   nothing pending, since expiry only takes messages away, so it is not
///   opened at all;
/// - any other is asked in one read, without the write lock and without the
///   schema steps of a Spool, and its state is remembered in `quiet_state`
///   when it has nothing;
/// - a spool without pelk's index (new, or made by someone else) may hold
///   anything, and the drain's Spool then checks it.
/// Throws like Spool.
bool may_have_pending(const std::filesystem::path& file, const std::filesystem::path& quiet_state,
                      std::int64_t now);

/// Where replace_malformed() kept a malformed spool: "<file>.malformed-<UTC
/// time>" beside it, the time as YYYYMMDDTHHMMSSZ so that the names sort by
/// age, with ".<n>" added when that name is taken. Its rollback journal, if
/// it had one, goes to that name and "-journal", where SQLite looks for it
/// when the file is opened. Both are readable by their owner only.
struct SetAside {
  std::filesystem::path spool;
  std::optional<std::filesystem::path> journal;  ///< its rollback journal, if it had one
};

/// What replace_malformed() did with a malformed spool.
struct Replaced {
  SetAside aside;                ///< where the malformed file went
  std::filesystem::path note;    ///< the text beside it that says what happened
  std::size_t carried_over = 0;  ///< pending messages now in the new spool
};

/// Replaces the malformed spool `file` with a new one that holds its
/// readable pending messages (read_malformed_spool() says which), with
/// their ids, and keeps the malformed file under the name SetAside says,
/// with a note beside it, "<set-aside name>.txt", for the user who finds
/// it. The new spool is built whole under another name and then renamed
/// onto `file` in one step, so that at every moment `file` is either the
/// malformed spool or the new one: a check killed half-way leaves the
/// malformed spool in place, and the next check starts again from it, with
/// nothing shown twice, and a deliver never finds `file` missing and starts
/// a spool that the rename would then replace. Checks that find the same
/// malformed spool take turns; nothing when another one has replaced it
/// meanwhile. `reason` is what SQLite said of it, for the note. Throws
/// std::runtime_error naming the paths.
std::optional<Replaced> replace_malformed(const std::filesystem::path& file,
                                          std::string_view reason);

/// Which lock a Transaction takes at its start.
enum class Lock {
  /// The write lock (BEGIN IMMEDIATE). Readers go on reading meanwhile, so
  /// the COMMIT may still have to wait for them, and fail with SQLITE_BUSY
  /// when one stays past the busy timeout.
  kWrite,
  /// The lock the COMMIT itself needs (BEGIN EXCLUSIVE), which waits for
  /// every other connection's read transaction to end. Once it is held, no
  /// reader can make the COMMIT wait, and none can start until it is done.
  /// It waits up to five seconds for other writers, and a second for readers.
  kExclusive,
};

/// A write transaction on a spool, from construction to commit(). It takes
/// `lock` at once, so concurrent drains of one agent, and its inbox with
/// them, run one after another. Released without commit(), it rolls back;
/// so does SQLite by itself for a process that dies before COMMIT, at the
/// next open.
class Transaction {
 public:
  Transaction(Spool& spool, Lock lock);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();

 private:
  Spool& spool_;
  bool open_ = true;
};

/// Now, in whole seconds since the Unix epoch: the unit of created_at.
std::int64_t unix_seconds();

}  // namespace pelk

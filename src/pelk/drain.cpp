#include "pelk/drain.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pelk/inbox.h"
#include "pelk/message.h"
#include "pelk/output.h"
#include "pelk/reply.h"
#include "pelk/spool.h"
#include "pelk/stop_point.h"
#include "platform/files.h"

namespace pelk {
namespace fs = std::filesystem;
namespace {

/// What one drain takes out of the stores, once the reply is out.
struct Batch {
  ContextBuilder context;
  std::vector<std::int64_t> rows;
  std::vector<fs::path> files;
  bool left_over = false;  ///< a message stays pending: it did not fit, or its file was held
};

/// Saves `body`, bytes unchanged, as `name` in the agent's long-messages
/// directory, creating it when missing, and returns the file's path. The
/// reply shows the start of such a message and this path, so a message too
/// long for any reply is neither lost nor stuck at the head of the queue.
/// Saving the same name again replaces the file whole, so a drain that is
/// retried after a crash leaves one complete copy. Throws
/// std::filesystem::filesystem_error naming the path.
fs::path save_long_message(const AgentDir& agent, const fs::path& name, std::string_view body) {
  platform::create_private_directory(agent.long_messages());
  const fs::path file = agent.long_messages() / name;
  platform::replace_file(file, body);
  return file;
}

/// Adds `message` to the batch unless it does not fit. A first message that
/// fits no reply at all is saved whole as `long_name` and goes in cut, with
/// the saved file's path. Returns whether the message is in.
bool take(const AgentDir& agent, Batch& batch, const Message& message, const fs::path& long_name) {
  if (batch.context.add(message)) return true;
  if (batch.context.count() != 0) {
    batch.left_over = true;
    return false;
  }
  batch.context.add_cut(message,
                        platform::to_utf8(save_long_message(agent, long_name, message.body)));
  return true;
}

void take_from_spool(const AgentDir& agent, Spool& spool, Batch& batch) {
  spool.visit_pending(unix_seconds(), [&](std::int64_t id, const Message& message) {
    if (!take(agent, batch, message, "spool-" + std::to_string(id) + ".txt")) return false;
    batch.rows.push_back(id);
    return true;
  });
}

/// The message in `file`, or nothing when it is unreadable (reported), has
/// no header (sets `headerless`), or when another program holds it just now
/// (sets `held`; it stays for the next check, which a drain need not wait
/// for).
std::optional<Message> read_inbox_file(const fs::path& file, bool& held, bool& headerless) {
  try {
    // Anyone may put a FIFO or a link to a device in an inbox: the read
    // neither waits for a writer nor takes in more than a message can be.
    const std::string content = platform::read_regular_file(file, kMaxMessageFileBytes);
    if (auto message = parse_message_file(content)) return message;
    headerless = true;
  } catch (const fs::filesystem_error& e) {
    held = platform::held_by_another_program(e.code());
    if (!held) report("hook-check", e.what());
  }
  return std::nullopt;
}

/// Inbox files without a header, which no check can ever show. Left in the
/// inbox, each would be read and reported again at every check, so they go
/// to the agent's inbox-unreadable folder, where they stay for a person to
/// look at. Where they went is said on standard error once the drain ends,
/// however it ends: one line per file, or for many one line with their
/// count, so that a flood of them costs one line.
class HeadlessFiles {
 public:
  explicit HeadlessFiles(const AgentDir& agent) : folder_(agent.unreadable_inbox()) {}
  HeadlessFiles(const HeadlessFiles&) = delete;
  HeadlessFiles& operator=(const HeadlessFiles&) = delete;
  ~HeadlessFiles() {
    try {
      report_moves();
    } catch (...) {
      // No memory left for the text; the files are in the folder all the same.
    }
  }

  /// Moves `file` under its own name, or with ".<n>" added when the name is
  /// taken. Returns false when another program holds it just now; it stays
  /// for the next check. Any other failure is reported, and the file stays.
  bool move(const fs::path& file) {
    try {
      platform::create_private_directory(folder_);
      fs::path target = folder_ / file.filename();
      // Drains hold the spool's exclusive lock, so no other check picks the
      // same free name meanwhile.
      for (int n = 2; platform::entry_exists(target); ++n) {
        target = folder_ / file.filename();
        target += "." + std::to_string(n);
      }
      platform::rename_file(file, target);
      moves_.emplace_back(file, std::move(target));
    } catch (const fs::filesystem_error& e) {
      if (platform::held_by_another_program(e.code())) return false;
      report("hook-check",
             std::string("cannot move an inbox file without a __REPLY_TO__ header: ") + e.what());
    }
    return true;
  }

 private:
  /// Up to this many moves are named one by one.
  static constexpr std::size_t kNamed = 10;

  void report_moves() const {
    if (moves_.size() > kNamed) {
      report("hook-check", "moved " + std::to_string(moves_.size()) +
                               " inbox files without a __REPLY_TO__ header to " +
                               quote_value(platform::to_utf8(folder_)));
      return;
    }
    for (const auto& [from, to] : moves_) {
      report("hook-check", "inbox file " + quote_value(platform::to_utf8(from)) +
                               " has no __REPLY_TO__ header; moved it to " +
                               quote_value(platform::to_utf8(to)));
    }
  }

  fs::path folder_;
  std::vector<std::pair<fs::path, fs::path>> moves_;
};

void take_from_inbox(const AgentDir& agent, Batch& batch) {
  HeadlessFiles headless(agent);
  for (const fs::path& file : list_message_files(agent.inbox())) {
    bool held = false;
    bool headerless = false;
    const auto message = read_inbox_file(file, held, headerless);
    if (headerless) held = !headless.move(file);
    batch.left_over = batch.left_over || held;
    if (!message) continue;
    fs::path long_name("inbox-");
    long_name += file.stem();
    long_name += ".txt";
    if (!take(agent, batch, *message, long_name)) return;
    batch.files.push_back(file);
  }
}

/// Removes the inbox files the host has now seen, while the write lock still
/// keeps other drains from reading them again.
void remove_inbox_files(const Batch& batch) {
  for (const fs::path& file : batch.files) {
    try {
      platform::remove_file(file);
    } catch (const fs::filesystem_error& e) {
      report("hook-check", std::string("cannot remove delivered inbox file: ") + e.what());
    }
  }
}

/// Hands pending messages to the host. Returns whether messages stay
/// pending afterwards. Sets `replied` once it starts to write the reply.
///
/// A message counts as delivered once its reply is on standard output, and
/// the drain keeps that promise in one write transaction, in this order:
/// take the lock; read both stores; build the reply; mark the spool rows
/// delivered (not yet committed); write and flush the reply; remove the
/// inbox files; COMMIT. Whatever fails or dies before the flush rolls back,
/// so every message stays pending and comes again: none is lost.
///
/// The lock taken first is the one the COMMIT needs, not just the write
/// lock. The spool keeps a rollback journal, whose COMMIT waits until every
/// other connection's read transaction has ended. Another program reading
/// the spool (a viewer, a backup, sqlite3 after BEGIN; SELECT) would
/// otherwise let the drain show its reply and then fail at the COMMIT, so
/// the same messages would come at every check for as long as it reads.
/// Waiting for it at the start instead means that a reader who stays over
/// a second makes the check give up before it has shown anything, and the
/// messages wait for a later check.
///
/// Marking the rows before the write copies the pages they change into the
/// journal there and then, so a spool that cannot be written at all (a
/// read-only agent directory, a disk already full) fails before the host has
/// seen anything. The COMMIT still writes, though: more of the journal, then
/// the database file itself.
///
/// So one window stays open, from the flush to the end of the COMMIT: a
/// process killed there, or a COMMIT that fails there (a disk that fills
/// just then, an I/O error), has shown its messages, yet they stay pending,
/// and the next check shows them again (an inbox file only if it was not
/// removed yet). No order of the steps closes it, because the host's pipe
/// and the spool cannot commit together; committing first would turn the
/// same kill into a lost message. So delivery is at least once, and the
/// window is kept down to the file removals and the COMMIT itself.
bool drain(const AgentDir& agent, std::string_view event_name, bool& replied) {
  Spool spool(agent.spool());
  Transaction transaction(spool, Lock::kExclusive);
  stop_point("after-begin");
  Batch batch;
  take_from_spool(agent, spool, batch);
  stop_point("after-select");
  if (!batch.left_over) take_from_inbox(agent, batch);
  stop_point("after-inbox-read");
  // A first message always goes in, cut if need be, so an empty batch means
  // that nothing was pending but inbox files that another program held.
  if (batch.context.count() == 0) return batch.left_over;
  const std::string reply = hook_output(event_name, batch.context.text());
  stop_point("after-reply-built");
  for (const std::int64_t id : batch.rows) spool.mark_delivered(id);
  stop_point("after-mark-delivered");
  replied = true;
  write_standard_output(reply);
  stop_point("after-flush");
  remove_inbox_files(batch);
  stop_point("after-inbox-removal");
  transaction.commit();
  stop_point("after-commit");
  return batch.left_over;
}

bool has_anything_pending(const AgentDir& agent) {
  if (may_have_pending(agent.spool(), agent.quiet_spool(), unix_seconds())) return true;
  return !list_message_files(agent.inbox()).empty();
}

/// Replaces the malformed spool of `agent`, which failed with `error`, with
/// a new one holding its readable pending messages, sets it aside for the
/// user to keep (see replace_malformed), and says so.
void replace_malformed_spool(const AgentDir& agent, const SpoolError& error) {
  std::optional<Replaced> replaced;
  try {
    replaced = replace_malformed(agent.spool(), error.what());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(error.what()) + "; cannot move it aside: " + e.what());
  }
  // Another check replaced it meanwhile, and said so.
  if (!replaced) return;
  const SetAside& aside = replaced->aside;
  std::string text =
      std::string(error.what()) + "; moved it to " + quote_value(platform::to_utf8(aside.spool));
  if (aside.journal) text += ", its journal to " + quote_value(platform::to_utf8(*aside.journal));
  report("hook-check", text + ", where it stays for you, with a note in " +
                           quote_value(platform::to_utf8(replaced->note)) + "; a new spool takes " +
                           "its place, with the " + std::to_string(replaced->carried_over) +
                           " pending messages that could still be read");
}

}  // namespace

bool drain_stores(const AgentDir& agent, std::string_view event_name) {
  const std::optional<platform::FileStamp> opened = platform::file_stamp(agent.spool());
  bool replied = false;
  try {
    return has_anything_pending(agent) && drain(agent, event_name, replied);
  } catch (const SpoolError& e) {
    // Only the very file that failed goes: another check may have set it
    // aside already and started the new spool, which must stay.
    const std::optional<platform::FileStamp> now = platform::file_stamp(agent.spool());
    if (!e.malformed() || !opened || !now || now->identity != opened->identity) throw;
    replace_malformed_spool(agent, e);
  }
  // Whatever the inbox still holds after a reply waits for the next check.
  if (replied) return true;
  return has_anything_pending(agent) && drain(agent, event_name, replied);
}

}  // namespace pelk

#include "pelk/drain.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pelk/inbox.h"
#include "pelk/message.h"
#include "pelk/names.h"
#include "pelk/output.h"
#include "pelk/reply.h"
#include "pelk/spool.h"
#include "pelk/stop_point.h"
#include "platform/files.h"

namespace pelk {
namespace fs = std::filesystem;
namespace {

/// An inbox file that a reply shows: removed once the reply is committed.
struct ShownFile {
  fs::path path;
  std::string key;      ///< inbox_file_key()
  std::string version;  ///< inbox_file_version() of what was read
};

/// What one drain takes out of the stores, once the reply is out.
struct Batch {
  ContextBuilder context;
  std::vector<std::int64_t> rows;
  std::vector<ShownFile> files;
  std::vector<std::string> forget;  ///< records of shown inbox files that are gone
  bool left_over = false;  ///< a message stays pending: it did not fit, or its file was not whole
};

/// What the inbox held when the check looked at it.
struct InboxLook {
  std::vector<fs::path> files;                    ///< list_message_files()
  std::map<fs::path, platform::FileStamp> whole;  ///< whole_inbox_files() of them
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

/// What reading an inbox file found.
enum class Found {
  kMessage,
  kNotWhole,    ///< written since it was seen whole, or its header may still come
  kHeaderless,  ///< no header, and none will come
  kHeld,        ///< another program holds it just now
  kGone,        ///< removed since it was listed: a check that ran meanwhile took it
  kUnreadable,  ///< reported
};

struct InboxRead {
  Found found;
  std::optional<Message> message;
};

/// Reads `file`, which whole_inbox_files() saw whole as `seen`.
InboxRead read_inbox_file(const fs::path& file, const platform::FileStamp& seen) {
  std::string content;
  try {
    // Anyone may put a FIFO or a link to a device in an inbox: the read
    // neither waits for a writer nor takes in more than a message can be.
    // Where the platform can tell, a file that a writer still holds open
    // is not whole, however long it has been quiet.
    content = platform::read_regular_file(file, kMaxMessageFileBytes,
                                          platform::WhileWritten::kRefuse);
  } catch (const fs::filesystem_error& e) {
    if (platform::held_by_another_program(e.code())) return {Found::kHeld, std::nullopt};
    if (e.code() == std::errc::no_such_file_or_directory) return {Found::kGone, std::nullopt};
    report("hook-check", e.what());
    return {Found::kUnreadable, std::nullopt};
  }
  // The same file, unchanged from the look that found it whole to the end
  // of the read: no writer was at it meanwhile.
  const std::optional<platform::FileStamp> after = platform::file_stamp(file);
  if (!after || *after != seen || after->size != content.size()) {
    return {Found::kNotWhole, std::nullopt};
  }
  if (auto message = parse_message_file(content)) return {Found::kMessage, std::move(message)};
  if (!header_may_follow(content)) return {Found::kHeaderless, std::nullopt};
  // Created, and not yet written: its writer may come back to it.
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(seen.modified)));
  if (std::chrono::system_clock::now() - written < kHeaderlessAfter) {
    return {Found::kNotWhole, std::nullopt};
  }
  return {Found::kHeaderless, std::nullopt};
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
        target =
            folder_ / derived_name("", file.filename(), "." + std::to_string(n), kMaxNameBytes);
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

/// Removes `file`, an inbox file that a committed reply showed; says so
/// when it cannot (`quiet`: only where nothing has said so before).
/// Returns whether it is gone.
bool remove_shown_file(const fs::path& file, bool quiet) {
  try {
    platform::remove_file(file);
    return true;
  } catch (const fs::filesystem_error& e) {
    if (!quiet) {
      report("hook-check", std::string("cannot remove a delivered inbox file, which stays known as "
                                       "delivered and is not shown again: ") +
                               e.what());
    }
    return false;
  }
}

/// Where claim() puts an inbox file: a name that is no message file's.
fs::path claimed_name(const fs::path& file) {
  return file.parent_path() / derived_name(".", file.filename(), ".taken", kMaxNameBytes);
}

/// Renames `file` out of the way of other checks, for a drain without the
/// spool's lock and record: of checks that find the same file, only one can
/// rename it, and a file that cannot be renamed cannot be removed either,
/// so it would be shown at every check. Returns the new path, or nothing
/// when the file stays (reported unless another program holds it).
std::optional<fs::path> claim(const fs::path& file) {
  const fs::path claimed = claimed_name(file);
  try {
    platform::rename_file(file, claimed);
    return claimed;
  } catch (const fs::filesystem_error& e) {
    if (!platform::held_by_another_program(e.code())) {
      report("hook-check", std::string("an inbox file that cannot be removed is not shown while "
                                       "the spool is unusable: ") +
                               e.what());
    }
    return std::nullopt;
  }
}

/// Puts a claimed file that the reply has no room for back in the inbox.
void give_back(const fs::path& claimed, const fs::path& file) {
  try {
    platform::rename_file(claimed, file);
  } catch (const fs::filesystem_error& e) {
    report("hook-check", std::string("cannot put an inbox file back: ") + e.what());
  }
}

/// Takes the whole messages of the inbox, in name order, into `batch`.
/// With `spool`, a file that a committed reply showed and that is still
/// there (nobody may remove it, or a check was killed before it could) is
/// removed now, unseen, and records of files that are gone are dropped.
/// Without one, every file is new to this check.
void take_from_inbox(const AgentDir& agent, Batch& batch, const InboxLook& inbox, Spool* spool) {
  const std::map<std::string, std::string> shown =
      spool != nullptr ? spool->shown_inbox_files() : std::map<std::string, std::string>();
  std::set<std::string> listed;
  for (const fs::path& file : inbox.files) listed.insert(inbox_file_key(file));
  for (const auto& [key, version] : shown) {
    if (!listed.contains(key)) batch.forget.push_back(key);
  }
  HeadlessFiles headless(agent);
  for (const fs::path& file : inbox.files) {
    const auto seen = inbox.whole.find(file);
    if (seen == inbox.whole.end()) {
      // Still being written, or gone: a later check takes what it becomes.
      batch.left_over = true;
      continue;
    }
    const std::string key = inbox_file_key(file);
    const std::string version = inbox_file_version(seen->second);
    if (const auto record = shown.find(key); record != shown.end() && record->second == version) {
      if (remove_shown_file(file, true)) batch.forget.push_back(key);
      continue;
    }
    InboxRead read = read_inbox_file(file, seen->second);
    if (read.found == Found::kHeaderless && !headless.move(file)) read.found = Found::kHeld;
    if (read.found == Found::kNotWhole || read.found == Found::kHeld) batch.left_over = true;
    if (read.found != Found::kMessage) continue;
    fs::path shown_as = file;
    if (spool == nullptr) {
      const std::optional<fs::path> claimed = claim(file);
      if (!claimed) {
        batch.left_over = true;
        continue;
      }
      shown_as = *claimed;
    }
    if (!take(agent, batch, *read.message, derived_name("inbox-", file.stem(), ".txt"))) {
      if (shown_as != file) give_back(shown_as, file);
      return;
    }
    batch.files.push_back(ShownFile{.path = shown_as, .key = key, .version = version});
  }
}

/// Removes the inbox files that the committed reply showed. One that stays
/// is known as shown, so no later check shows it again.
void remove_inbox_files(const Batch& batch) {
  for (const ShownFile& file : batch.files) remove_shown_file(file.path, false);
}

/// Hands pending messages of both stores to the host, under the spool's
/// lock. Returns whether messages stay pending afterwards. Sets `replied`
/// once it starts to write the reply.
///
/// A message counts as delivered once its reply is on standard output, and
/// the drain keeps that promise in one write transaction, in this order:
/// take the lock; read both stores; build the reply; mark the spool rows
/// delivered and record the inbox files shown; write all of that into the
/// spool file; write and flush the reply; COMMIT; remove the inbox files.
/// Whatever fails or dies before the flush rolls back, so every message
/// stays pending and comes again: none is lost.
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
/// Every write that needs room on the disk happens before the reply: the
/// changed pages go into the journal and the spool file before it, so that
/// the COMMIT after it only overwrites what is there and removes the
/// journal. A disk that is full, or a spool that cannot be written at all,
/// fails the check before the host has seen anything.
///
/// So one window stays open, from the flush to the end of the COMMIT: a
/// process killed there, or a COMMIT that fails there for another reason
/// (an I/O error), has shown its messages, yet they stay pending, and the
/// next check shows them again. No order of the steps closes it, because
/// the host's pipe and the spool cannot commit together; committing first
/// would turn the same kill into a lost message. So delivery is at least
/// once, and the window is kept down to the COMMIT itself. The inbox files
/// go only after it: one removed before would be lost to a kill there.
bool drain(const AgentDir& agent, Spool& spool, const InboxLook& inbox, std::string_view event_name,
           bool& replied) {
  Transaction transaction(spool, Lock::kExclusive);
  stop_point("after-begin");
  Batch batch;
  take_from_spool(agent, spool, batch);
  stop_point("after-select");
  if (!batch.left_over) take_from_inbox(agent, batch, inbox, &spool);
  stop_point("after-inbox-read");
  for (const std::string& key : batch.forget) spool.forget_shown_inbox_file(key);
  // A first message always goes in, cut if need be, so an empty batch means
  // that nothing was pending but inbox files not yet whole.
  if (batch.context.count() == 0) {
    if (!batch.forget.empty()) transaction.commit();
    return batch.left_over;
  }
  const std::string reply = hook_output(event_name, batch.context.text());
  stop_point("after-reply-built");
  for (const std::int64_t id : batch.rows) spool.mark_delivered(id);
  for (const ShownFile& file : batch.files) spool.remember_shown_inbox_file(file.key, file.version);
  spool.write_out_changes();
  stop_point("after-mark-delivered");
  replied = true;
  write_standard_output(reply);
  stop_point("after-flush");
  transaction.commit();
  stop_point("after-commit");
  remove_inbox_files(batch);
  stop_point("after-inbox-removal");
  return batch.left_over;
}

/// Hands the inbox's messages to the host while the spool is unusable, so
/// that it holds none of them back. Without the spool there is neither its
/// lock nor its record of files shown, so each file is claimed (renamed
/// out of the inbox's message names) before the reply and removed after
/// it. A file that cannot be renamed is not shown, as it could not be
/// removed either; a check killed after its claim leaves the claimed file
/// in the inbox for a person to find.
bool drain_inbox_alone(const AgentDir& agent, const InboxLook& inbox, std::string_view event_name,
                       bool& replied) {
  Batch batch;
  take_from_inbox(agent, batch, inbox, nullptr);
  if (batch.context.count() == 0) return batch.left_over;
  const std::string reply = hook_output(event_name, batch.context.text());
  replied = true;
  write_standard_output(reply);
  remove_inbox_files(batch);
  return batch.left_over;
}

/// The inbox's message files, or none when it cannot be listed (reported;
/// sets `left_over`, as whatever it holds waits).
std::vector<fs::path> list_inbox(const AgentDir& agent, bool& left_over) {
  try {
    return list_message_files(agent.inbox());
  } catch (const fs::filesystem_error& e) {
    report("hook-check", e.what());
    left_over = true;
    return {};
  }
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
  // Each store is looked at on its own, so that one that cannot be read
  // holds back none of the other's messages; either failure is said, and
  // leaves .has-messages raised.
  bool left_over = false;
  InboxLook inbox{.files = list_inbox(agent, left_over), .whole = {}};
  const std::optional<platform::FileStamp> opened = platform::file_stamp(agent.spool());
  // Only the very file that failed goes: another check may have set it
  // aside already and started the new spool, which must stay.
  const auto is_this_malformed = [&](const SpoolError& e) {
    const std::optional<platform::FileStamp> now = platform::file_stamp(agent.spool());
    return e.malformed() && opened && now && now->identity == opened->identity;
  };
  bool set_aside = false;
  std::optional<bool> spool_pending;  ///< nothing: the spool is unusable
  try {
    spool_pending = may_have_pending(agent.spool(), agent.quiet_spool(), unix_seconds());
  } catch (const SpoolError& e) {
    // A spool kept busy by another program is fine; its lock also keeps the
    // inbox, which another check may be draining just now.
    if (e.busy()) throw;
    if (is_this_malformed(e)) {
      replace_malformed_spool(agent, e);
      set_aside = true;
      // The new spool holds what could still be read of the old one, which
      // nothing else would show before the next deliver.
      spool_pending = true;
    } else {
      report("hook-check", e.what());
      left_over = true;
    }
  } catch (const fs::filesystem_error& e) {
    report("hook-check", e.what());
    left_over = true;
  }
  if (!spool_pending.value_or(false) && inbox.files.empty()) return left_over;
  // Waited for before the lock, which no other check or deliver then waits for.
  inbox.whole = whole_inbox_files(inbox.files);
  bool replied = false;
  while (spool_pending) {
    try {
      Spool spool(agent.spool());
      return drain(agent, spool, inbox, event_name, replied) || left_over;
    } catch (const SpoolError& e) {
      // The host takes one reply only, and what it showed is settled.
      if (replied || e.busy()) throw;
      if (!set_aside && is_this_malformed(e)) {
        replace_malformed_spool(agent, e);
        set_aside = true;
        continue;
      }
      report("hook-check", e.what());
    } catch (const fs::filesystem_error& e) {
      if (replied) throw;
      report("hook-check", e.what());
    }
    left_over = true;
    break;
  }
  return drain_inbox_alone(agent, inbox, event_name, replied) || left_over;
}

}  // namespace pelk

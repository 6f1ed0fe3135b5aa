// hook-check remembers the state of a spool that had nothing pending, and
// then leaves the spool unopened while it stays in that state. Whatever a
// writer does to the spool afterwards, the next check must see it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pelk_home.h"
#include "platform/files.h"
#include "platform/sqlite.h"

namespace reliability {
namespace {

/// A spool with `body` pending, made apart from `home`'s, for a writer that
/// puts a whole new file in place.
fs::path spool_beside(const AgentHome& home, const char* body) {
  const fs::path file = home.path() / "other-spool.db";
  add_pending_row(file, "friend", body);
  return file;
}

void insert_in_mode(const fs::path& spool, const char* journal_mode, const char* body) {
  platform::Database db(spool);
  platform::execute(db, std::string("PRAGMA journal_mode=") + journal_mode);
  platform::Statement insert = db.prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('friend', ?1, 0, 0)");
  insert.bind_text(1, body);
  insert.step();
}

TEST(quiet_spool, a_message_written_after_a_quiet_check_is_shown_by_the_next) {
  struct Writer {
    const char* what;
    std::function<void(const AgentHome&)> write;
  };
  const Writer kWriters[] = {
      {"pelk deliver",
       [](const AgentHome& home) {
         ASSERT_EQ(home.deliver(AgentHome::agent_id(), "friend", "new").status, 0);
       }},
      {"another program's insert",
       [](const AgentHome& home) { add_pending_row(home.spool(), "friend", "new"); }},
      {"a delivered row set pending again",
       [](const AgentHome& home) {
         platform::Database db(home.spool());
         platform::execute(db, "UPDATE messages SET delivered = 0, body = 'new'");
       }},
      {"an insert that leaves a truncated journal",
       [](const AgentHome& home) { insert_in_mode(home.spool(), "TRUNCATE", "new"); }},
      {"an insert in write-ahead-log mode, log checkpointed and removed",
       [](const AgentHome& home) { insert_in_mode(home.spool(), "WAL", "new"); }},
      {"a new spool renamed over the old",
       [](const AgentHome& home) {
         platform::rename_file(spool_beside(home, "new"), home.spool());
       }},
  };
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.what);
    const AgentHome home;
    add_pending_row(home.spool(), "friend", "old");
    ASSERT_EQ(bodies_shown(home.hook_check()), std::vector<std::string>{"old"});
    const PelkRun quiet = home.hook_check();
    ASSERT_EQ(quiet.out, "");
    // Otherwise the check below would pass without the memory in play.
    ASSERT_TRUE(platform::entry_exists(home.agent() / ".quiet-spool"));

    // As if the file system's clock had not moved since the quiet check:
    // the header alone must tell of the commit.
    const fs::file_time_type quiet_time = fs::last_write_time(home.spool());
    writer.write(home);
    fs::last_write_time(home.spool(), quiet_time);
    const PelkRun next = home.hook_check();
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(bodies_shown(next), std::vector<std::string>{"new"});
    EXPECT_EQ(pending_rows(home.spool()), 0u);
    EXPECT_EQ(home.hook_check().out, "");
  }
}

// A spool removed and made anew counts its commits from the start again, so
// after as many commits as the old one had seen, its header reads the same.
TEST(quiet_spool, a_spool_made_anew_with_the_same_header_is_opened) {
  const AgentHome home;
  ASSERT_EQ(home.deliver(AgentHome::agent_id(), "friend", "old").status, 0);
  ASSERT_EQ(bodies_shown(home.hook_check()), std::vector<std::string>{"old"});
  ASSERT_EQ(home.hook_check().out, "");
  ASSERT_TRUE(platform::entry_exists(home.agent() / ".quiet-spool"));
  const std::string quiet_header = platform::read_file_head(home.spool(), 100).bytes;

  platform::remove_file(home.spool());
  ASSERT_EQ(home.deliver(AgentHome::agent_id(), "friend", "new 1").status, 0);
  ASSERT_EQ(home.deliver(AgentHome::agent_id(), "friend", "new 2").status, 0);
  ASSERT_EQ(platform::read_file_head(home.spool(), 100).bytes, quiet_header);
  EXPECT_EQ(bodies_shown(home.hook_check()), (std::vector<std::string>{"new 1", "new 2"}));
}

// In write-ahead-log mode a commit goes to the log and leaves the main file
// as it was, so such a spool is never remembered: here another program
// holds it open with a commit in its log while pelk checks.
TEST(quiet_spool, a_commit_in_a_write_ahead_log_is_shown) {
  const AgentHome home;
  create_spool(home.spool());
  insert_in_mode(home.spool(), "WAL", "old");
  ASSERT_EQ(bodies_shown(home.hook_check()), std::vector<std::string>{"old"});
  ASSERT_EQ(home.hook_check().out, "");

  platform::Database writer(home.spool());
  platform::execute(writer,
                    "INSERT INTO messages (from_id, body, created_at, ttl_seconds)"
                    " VALUES ('friend', 'new', 0, 0)");
  ASSERT_TRUE(platform::entry_exists(fs::path(home.spool()) += "-wal"));
  EXPECT_EQ(bodies_shown(home.hook_check()), std::vector<std::string>{"new"});
}

}  // namespace
}  // namespace reliability

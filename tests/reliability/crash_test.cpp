// A pelk killed at each step of its work, through the test build that stops
// itself at the step PELK_STOP_AT names, or whose COMMIT fails. Neither may
// lose a message: what was not out yet comes again, and what is committed
// does not.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pelk_home.h"
#include "platform/files.h"

namespace reliability {
namespace {

#ifdef _WIN32
constexpr std::int32_t kKilled = 137;  // the exit code stop_point() gives
#else
constexpr std::int32_t kKilled = -9;  // SIGKILL
#endif

// Longer than a pipe's buffer, so that a kill between the write and the
// flush leaves part of the reply on the pipe and part in the dead process.
const std::string kSpoolBody = "from the spool " + std::string(6000, 's');
const std::string kInboxBody = "from the inbox";

/// Which of the two messages the next hook-check shows (again).
enum class Next { Both, SpoolOnly, Neither };

struct StopCase {
  const char* point;
  bool reply_out;  ///< the killed run's output is a whole reply
  Next next;
};

// Every stop point of a drain, in the order the drain passes them.
constexpr StopCase kDrainStops[] = {
    {"after-begin", false, Next::Both},
    {"after-select", false, Next::Both},
    {"after-inbox-read", false, Next::Both},
    {"after-reply-built", false, Next::Both},
    {"after-mark-delivered", false, Next::Both},
    {"after-write-before-flush", false, Next::Both},
    // The one window left open (see drain() in drain.cpp): the reply is
    // out but not yet committed, so it comes again. At least once, never lost.
    {"after-flush", true, Next::Both},
    // Committed, the inbox file still there: it is known as shown, and the
    // next check removes it unseen.
    {"after-commit", true, Next::Neither},
    {"after-inbox-removal", true, Next::Neither},
};

std::vector<std::string> bodies(const std::vector<Shown>& shown) {
  std::vector<std::string> result;
  for (const Shown& message : shown) result.push_back(message.body);
  std::sort(result.begin(), result.end());
  return result;
}

std::vector<std::string> expected(Next next) {
  switch (next) {
    case Next::Both:
      return std::min(kSpoolBody, kInboxBody) == kSpoolBody
                 ? std::vector<std::string>{kSpoolBody, kInboxBody}
                 : std::vector<std::string>{kInboxBody, kSpoolBody};
    case Next::SpoolOnly:
      return {kSpoolBody};
    case Next::Neither:
      break;
  }
  return {};
}

void seed(const AgentHome& home) {
  add_pending_row(home.spool(), "spool-sender", kSpoolBody);
  drop_inbox_file(home.inbox(), "1-1.msg", "inbox-sender", kInboxBody);
}

TEST(crash, hook_check_killed_at_each_step_loses_nothing) {
  for (const StopCase& c : kDrainStops) {
    SCOPED_TRACE(c.point);
    const AgentHome home;
    seed(home);

    const PelkRun killed = home.hook_check(pelk_stop_points(), {{"PELK_STOP_AT", c.point}});
    ASSERT_EQ(killed.status, kKilled) << "the stop point was not reached: " << killed.err;
    ASSERT_EQ(is_complete_reply(killed.out), c.reply_out) << killed.out.substr(0, 200);
    if (c.reply_out) {
      EXPECT_EQ(bodies(shown_messages(killed.out)), expected(Next::Both));
    }

    const PelkRun next = home.hook_check();
    ASSERT_EQ(next.status, 0);
    EXPECT_EQ(bodies(shown_messages(next.out)), expected(c.next)) << next.err;
    EXPECT_TRUE(shown_messages(home.hook_check().out).empty()) << "shown a third time";
    EXPECT_EQ(pending_rows(home.spool()), 0u);
    EXPECT_EQ(inbox_files(home.inbox()), 0u);
  }
}

// A COMMIT can still fail once the reply is out, on an I/O error (a full
// disk fails the check before its reply, disk_full_test.cpp). Unlike a
// kill, pelk lives on: it rolls back, says why, raises .has-messages and
// exits 0, and the next check shows both messages again: the inbox file
// goes only after the COMMIT.
TEST(crash, a_commit_that_fails_after_the_reply_shows_it_again_and_loses_nothing) {
  const AgentHome home;
  seed(home);

  const PelkRun failed = home.hook_check(pelk_stop_points(), {{"PELK_FAIL_AT", "commit"}});
  ASSERT_NE(failed.err.find("PELK_FAIL_AT"), std::string::npos)
      << "the failure point was not reached: " << failed.err;
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(bodies(shown_messages(failed.out)), expected(Next::Both));
  EXPECT_TRUE(platform::entry_exists(home.agent() / kHasMessages));

  const PelkRun next = home.hook_check();
  EXPECT_EQ(bodies(shown_messages(next.out)), expected(Next::Both)) << next.err;
  EXPECT_TRUE(shown_messages(home.hook_check().out).empty()) << "shown a third time";
  EXPECT_EQ(pending_rows(home.spool()), 0u);
  EXPECT_EQ(inbox_files(home.inbox()), 0u);
}

TEST(crash, deliver_killed_queues_whole_or_not_at_all) {
  struct DeliverStop {
    const char* point;
    bool queued;
  };
  constexpr DeliverStop kStops[] = {{"deliver-before-commit", false},
                                    {"deliver-after-commit", true}};
  for (const DeliverStop& c : kStops) {
    SCOPED_TRACE(c.point);
    const AgentHome home;
    const PelkRun killed = home.deliver(AgentHome::agent_id(), "sender", "a body",
                                        pelk_stop_points(), {{"PELK_STOP_AT", c.point}});
    ASSERT_EQ(killed.status, kKilled) << "the stop point was not reached: " << killed.err;
    EXPECT_EQ(rows(home.spool()).size(), c.queued ? 1u : 0u);
    // Killed before it raised .has-messages, yet the check finds it.
    const auto shown = shown_messages(home.hook_check().out);
    EXPECT_EQ(shown.size(), c.queued ? 1u : 0u);
    EXPECT_EQ(pending_rows(home.spool()), 0u);
  }
}

}  // namespace
}  // namespace reliability

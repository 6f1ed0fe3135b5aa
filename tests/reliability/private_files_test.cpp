// What pelk writes holds other agents' messages, or says who talks to whom:
// it is readable by its owner only, whatever the umask, and a temporary file
// that a killed run left behind does not stay for ever.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pelk_home.h"
#include "platform/files.h"

namespace reliability {
namespace {

#ifndef _WIN32
/// Runs pelk `args` in `home` under umask 022, the usual one, which leaves
/// new files readable by everyone unless pelk says otherwise.
PelkRun run_under_umask(const AgentHome& home, std::vector<std::string> args,
                        std::string_view input) {
  std::vector<std::string> shell = {"-c", "umask 022 && exec \"$0\" \"$@\"",
                                    platform::to_utf8(pelk())};
  shell.insert(shell.end(), args.begin(), args.end());
  return home.run({.program = "/bin/sh", .args = shell, .input = input});
}

const std::string kPayload = R"({"session_id":"session"})";
#endif

TEST(private_files, are_for_their_owner_only_whatever_the_umask) {
#ifdef _WIN32
  GTEST_SKIP() << "files on Windows take the ACL of the user's profile";
#else
  const AgentHome home;
  const std::vector<std::string> deliver = {"deliver", AgentHome::agent_id(), "friend"};
  // Too long for one reply, so that it is saved as a long message.
  ASSERT_EQ(run_under_umask(home, deliver, std::string(20000, 'l')).status, 0);
  ASSERT_EQ(shown_messages(run_under_umask(home, {"hook-check"}, kPayload).out).size(), 1u);
  // Nothing pending: the check remembers the spool as quiet.
  ASSERT_EQ(run_under_umask(home, {"hook-check"}, kPayload).out, "");
  platform::write_file(home.inbox() / "0-0.msg", "no header");
  platform::write_file(home.spool(), "these bytes are not a SQLite database");
  ASSERT_EQ(run_under_umask(home, {"hook-check"}, kPayload).status, 0);
  ASSERT_EQ(run_under_umask(home, deliver, "to the new spool").status, 0);

  fs::path set_aside;
  for (const auto& entry : fs::directory_iterator(home.agent())) {
    if (entry.path().filename().string().starts_with("spool.db.malformed-")) {
      set_aside = entry.path();
    }
  }
  ASSERT_FALSE(set_aside.empty());
  const fs::path long_messages = home.agent() / "long-messages";
  const struct {
    fs::path path;
    fs::perms mode;
  } kExpected[] = {
      {home.spool(), fs::perms::owner_read | fs::perms::owner_write},
      {set_aside, fs::perms::owner_read | fs::perms::owner_write},
      {home.pelkery() / kSessionCache, fs::perms::owner_read | fs::perms::owner_write},
      {home.agent() / ".quiet-spool", fs::perms::owner_read | fs::perms::owner_write},
      {long_messages / "spool-1.txt", fs::perms::owner_read | fs::perms::owner_write},
      {long_messages, fs::perms::owner_all},
      {home.agent() / "inbox-unreadable", fs::perms::owner_all},
  };
  for (const auto& expected : kExpected) {
    SCOPED_TRACE(platform::to_utf8(expected.path));
    EXPECT_EQ(fs::status(expected.path).permissions(), expected.mode);
  }
#endif
}

// A writer writes a temporary file beside the target and renames it into
// place within moments. A temporary a minute old belongs to a run killed
// before its rename; a fresh one may be a live writer's.
TEST(private_files, a_stale_temporary_file_is_removed_and_a_fresh_one_kept) {
  const AgentHome home;
  ASSERT_EQ(home.deliver(AgentHome::agent_id(), "friend", "hello").status, 0);
  ASSERT_EQ(bodies_shown(home.hook_check()), std::vector<std::string>{"hello"});
  const fs::path stale = home.agent() / ".quiet-spool.4242-1234567.tmp";
  const fs::path fresh = home.agent() / ".quiet-spool.4343-7654321.tmp";
  // Old, but not named as pelk names its temporaries.
  const fs::path other = home.agent() / ".quiet-spool.tmp";
  for (const fs::path& file : {stale, fresh, other}) platform::write_file(file, "partial");
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  fs::last_write_time(stale, old);
  fs::last_write_time(other, old);

  // Nothing pending: the check writes .quiet-spool in the agent directory.
  const PelkRun quiet = home.hook_check();
  ASSERT_EQ(quiet.out, "");
  ASSERT_TRUE(platform::entry_exists(home.agent() / ".quiet-spool"));
  EXPECT_FALSE(platform::entry_exists(stale));
  EXPECT_TRUE(platform::entry_exists(fresh));
  EXPECT_TRUE(platform::entry_exists(other));
}

}  // namespace
}  // namespace reliability

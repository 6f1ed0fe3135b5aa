// hook-check remembers the host sessions that no agent has, for as long as
// every agent's info.json stays as it was. An agent that comes to name such
// a session, however its info.json was written, must be found by the next
// check.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pelk_home.h"
#include "platform/files.h"

namespace reliability {
namespace {

// Both ids have eight characters, so that an info.json that names the
// other has the same size.
constexpr const char* kStranger = "stranger";
constexpr const char* kFormerly = "formerly";

PelkRun check_as_stranger(const AgentHome& home) {
  return home.run(
      {.args = {"hook-check"}, .input = std::string(R"({"session_id":")") + kStranger + "\"}"});
}

std::string info_naming(const char* agent_id, const char* session_id) {
  return std::string(R"({"pelk_id":")") + agent_id + R"(","session_id":")" + session_id + "\"}";
}

/// Writes an info.json, with a last write time `age` in the past.
void write_info(const fs::path& file, const std::string& text,
                std::chrono::seconds age = std::chrono::hours(1)) {
  platform::write_file(file, text);
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

/// An agent directory, made as deliver expects one, holding an inbox
/// message whose body is its own name, so that a check that finds it says so.
void make_agent(const fs::path& dir, const char* agent_id, const char* session_id) {
  fs::create_directories(dir / "inbox");
  drop_inbox_file(dir / "inbox", "1-1.msg", "friend", agent_id);
  write_info(dir / "info.json", info_naming(agent_id, session_id));
}

TEST(no_agent_memo, an_agent_that_comes_to_name_the_session_is_found_by_the_next_check) {
  struct Writer {
    const char* what;
    const char* found;  // the agent that the next check must find
    std::function<void(const AgentHome&)> write;
  };
  const Writer kWriters[] = {
      {"in place, in an agent directory that was there", "existing",
       [](const AgentHome& home) {
         platform::write_file(home.pelkery() / "existing" / "info.json",
                              info_naming("existing", kStranger));
       }},
      {"by rename, in an agent directory that was there, keeping size and time", "existing",
       [](const AgentHome& home) {
         const fs::path dir = home.pelkery() / "existing";
         write_info(dir / ".info.json.tmp", info_naming("existing", kStranger));
         fs::last_write_time(dir / ".info.json.tmp", fs::last_write_time(dir / "info.json"));
         platform::rename_file(dir / ".info.json.tmp", dir / "info.json");
       }},
      {"in a new agent directory, written in place", "newcomer",
       [](const AgentHome& home) {
         make_agent(home.pelkery() / "newcomer", "newcomer", kStranger);
       }},
      {"in a new agent directory, moved in whole", "newcomer",
       [](const AgentHome& home) {
         make_agent(home.path() / "newcomer", "newcomer", kStranger);
         fs::rename(home.path() / "newcomer", home.pelkery() / "newcomer");
       }},
  };
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.what);
    const AgentHome home;
    write_info(home.agent() / "info.json", info_naming("agent", "session"));
    make_agent(home.pelkery() / "existing", "existing", kFormerly);
    for (int run = 0; run < 2; ++run) {
      const PelkRun quiet = check_as_stranger(home);
      ASSERT_EQ(quiet.status, 0);
      ASSERT_EQ(quiet.out + quiet.err, "");
    }
    // Otherwise the check below would pass without the memory in play.
    ASSERT_TRUE(platform::entry_exists(home.pelkery() / ".no-agent-sessions"));

    writer.write(home);
    const PelkRun next = check_as_stranger(home);
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(bodies_shown(next), std::vector<std::string>{writer.found});
  }
}

// A file system's clock may not move between two writes, and a write in
// place keeps the file's number and, here, its size: nothing in its stamp
// tells of it. So a state with an info.json written just now is never
// remembered.
TEST(no_agent_memo, a_rewrite_that_leaves_the_stamp_as_it_was_is_still_seen) {
  const AgentHome home;
  make_agent(home.pelkery() / "existing", "existing", kFormerly);
  const fs::path info = home.pelkery() / "existing" / "info.json";
  fs::last_write_time(info, fs::file_time_type::clock::now());
  const fs::file_time_type written = fs::last_write_time(info);
  ASSERT_EQ(check_as_stranger(home).out, "");

  platform::write_file(info, info_naming("existing", kStranger));
  fs::last_write_time(info, written);
  EXPECT_EQ(bodies_shown(check_as_stranger(home)), std::vector<std::string>{"existing"});
}

}  // namespace
}  // namespace reliability

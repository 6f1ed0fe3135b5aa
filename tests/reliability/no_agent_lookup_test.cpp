// A session that is no agent's is the host's most frequent call, and it
// costs a listing of the agents and a stamp of every identity. That is all
// it may cost: identities it had to read are recorded in the session cache,
// so that the next such check reads none, and a check that read none writes
// nothing. Whatever it trusts, an identity rewritten since must be read.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pelk_home.h"
#include "platform/files.h"

namespace reliability {
namespace {

constexpr std::string_view kStranger = "nobody's";

PelkRun check_of(const AgentHome& home, std::string_view session) {
  return home.run(
      {.args = {"hook-check"}, .input = R"({"session_id":")" + std::string(session) + R"("})"});
}

/// A check of a session that no agent names: silent, whatever it read.
void stranger_check(const AgentHome& home) {
  const PelkRun run = check_of(home, kStranger);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

void set_age(const fs::path& file, std::chrono::minutes age) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

fs::path info_of(const AgentHome& home, std::string_view agent) {
  return home.pelkery() / agent / "info.json";
}

fs::path cache_of(const AgentHome& home) { return home.pelkery() / ".session-cache"; }

platform::FileStamp stamp_of(const fs::path& file) {
  const auto stamp = platform::file_stamp(file);
  if (!stamp) throw std::runtime_error("no stamp of " + platform::to_utf8(file));
  return *stamp;
}

/// The agent ids of `others` more agents than AgentHome's own: "other",
/// then "other-1" and on.
std::vector<std::string> other_agents(int others) {
  std::vector<std::string> ids;
  for (int i = 0; i < others; ++i) ids.push_back(i == 0 ? "other" : "other-" + std::to_string(i));
  return ids;
}

/// AgentHome's agent and `others` more, each in a session of its own, all
/// of them with identities written an hour ago, as a user's are.
void settled_agents(const AgentHome& home, int others = 1) {
  set_age(info_of(home, "agent"), std::chrono::minutes(60));
  for (const std::string& agent : other_agents(others)) {
    home.add_agent(agent, agent + "-session");
    set_age(info_of(home, agent), std::chrono::minutes(60));
  }
}

/// Overwrites the identity of `agent` in place with bytes that name no
/// session, and gives it its stamp back: only a check that reads it sees
/// the change, and then names it as unusable on standard error.
void spoil_keeping_stamp(const AgentHome& home, std::string_view agent) {
  const fs::path info = info_of(home, agent);
  const platform::FileStamp before = stamp_of(info);
  const auto written = fs::last_write_time(info);
  platform::write_file(info, std::string(before.size, 'x'));
  fs::last_write_time(info, written);
  if (stamp_of(info) != before) throw std::runtime_error("the spoiled identity's stamp changed");
}

void rewrite_identity(const AgentHome& home, std::string_view agent, std::string_view session) {
  const fs::path info = info_of(home, agent);
  platform::write_file(info, R"({"pelk_id":")" + std::string(agent) + R"(","session_id":")" +
                                 std::string(session) + R"("})");
  set_age(info, std::chrono::minutes(30));
}

// With many agents, every one must be found in the cache: one that is not
// is read, and a cache of them all rewritten, at each check.
TEST(no_agent_lookup, the_first_check_records_every_identity_and_the_next_reads_and_writes_none) {
  for (const int others : {1, 500}) {
    SCOPED_TRACE(std::to_string(others) + " other agents");
    const AgentHome home;
    settled_agents(home, others);
    ASSERT_FALSE(platform::entry_exists(cache_of(home)));
    stranger_check(home);
    ASSERT_TRUE(platform::entry_exists(cache_of(home)));
    const std::string cache = platform::read_file(cache_of(home));
    EXPECT_NE(cache.find("\n\"session\"\tagent\t"), std::string::npos) << cache;
    EXPECT_NE(cache.find("\n\"other-session\"\tother\t"), std::string::npos) << cache;

    const platform::FileStamp written = stamp_of(cache_of(home));
    for (const std::string& agent : other_agents(others)) spoil_keeping_stamp(home, agent);
    stranger_check(home);  // silent: it read none of the spoiled identities
    EXPECT_EQ(stamp_of(cache_of(home)), written) << "a check that read nothing wrote the cache";
  }
}

// A cache that is not wholly its entries is written again by the next
// check, even one that trusts every entry it can read.
TEST(no_agent_lookup, a_cache_that_is_not_wholly_entries_is_written_again) {
  const struct {
    const char* name;
    std::string (*spoil)(const std::string& good);
  } kCases[] = {
      {"a line that is no entry", [](const std::string& good) { return good + "no entry\n"; }},
      {"the last entry without its line's end",
       [](const std::string& good) { return good.substr(0, good.size() - 1); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const AgentHome home;
    settled_agents(home);
    stranger_check(home);
    const std::string good = platform::read_file(cache_of(home));
    platform::write_file(cache_of(home), c.spoil(good));
    stranger_check(home);
    EXPECT_EQ(platform::read_file(cache_of(home)), good);
  }
}

TEST(no_agent_lookup, a_rewritten_identity_is_read_again_and_found_when_it_names_the_session) {
  const AgentHome home;
  settled_agents(home);
  stranger_check(home);

  // Another session of an agent: the stranger's next check reads it and
  // records it, and the one after reads and writes nothing again.
  rewrite_identity(home, "other", "other-session-2");
  stranger_check(home);
  const std::string cache = platform::read_file(cache_of(home));
  EXPECT_NE(cache.find("\n\"other-session-2\"\tother\t"), std::string::npos) << cache;
  EXPECT_EQ(cache.find("\"other-session\""), std::string::npos) << cache;
  const platform::FileStamp written = stamp_of(cache_of(home));
  stranger_check(home);
  EXPECT_EQ(stamp_of(cache_of(home)), written);

  // An agent started in the stranger's session is found at its next check.
  rewrite_identity(home, "agent", kStranger);
  add_pending_row(home.spool(), "friend", "for the new session");
  const PelkRun found = check_of(home, kStranger);
  EXPECT_EQ(bodies_shown(found), std::vector<std::string>{"for the new session"}) << found.err;
  const PelkRun old_session = check_of(home, AgentHome::session_id());
  EXPECT_EQ(old_session.out, "");

  // Its entry, with its stamp unchanged, spelling the session in another
  // form of JSON: no check may take it for an entry that names another
  // session, and so miss the agent.
  std::string tampered = platform::read_file(cache_of(home));
  const std::string plain = "\n\"nobody's\"\t";
  ASSERT_NE(tampered.find(plain), std::string::npos) << tampered;
  tampered.replace(tampered.find(plain), plain.size(), "\n\"nobody\\u0027s\"\t");
  platform::write_file(cache_of(home), tampered);
  add_pending_row(home.spool(), "friend", "still found");
  const PelkRun again = check_of(home, kStranger);
  EXPECT_EQ(bodies_shown(again), std::vector<std::string>{"still found"}) << again.err;
}

// An entry stands for an identity only when the cache was written well
// after it (the clock-tick rule of the session cache). A cache written too
// soon is written again by the first check that can make it trusted, and
// then not again; while no cache written now could be trusted, a check
// that reads the identities writes nothing.
TEST(no_agent_lookup, a_cache_written_within_a_tick_of_the_identities_is_renewed_once) {
  const struct {
    const char* name;
    std::chrono::minutes age;  ///< of the identities and the first cache
    bool renewed;
  } kCases[] = {
      {"identities and cache of an hour ago", std::chrono::minutes(60), true},
      {"identities and cache an hour ahead of the clock", std::chrono::minutes(-60), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const AgentHome home;
    home.add_agent("other", "other-session");
    for (const char* agent : {"agent", "other"}) set_age(info_of(home, agent), c.age);
    stranger_check(home);
    set_age(cache_of(home), c.age);
    const platform::FileStamp first = stamp_of(cache_of(home));
    const std::string text = platform::read_file(cache_of(home));

    stranger_check(home);
    const platform::FileStamp second = stamp_of(cache_of(home));
    EXPECT_EQ(second != first, c.renewed);
    EXPECT_EQ(platform::read_file(cache_of(home)), text);
    if (c.renewed) spoil_keeping_stamp(home, "other");  // the renewed cache is trusted
    stranger_check(home);
    EXPECT_EQ(stamp_of(cache_of(home)), second);
  }
}

}  // namespace
}  // namespace reliability

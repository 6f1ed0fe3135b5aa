// A session that is no agent's is the host's most frequent call, and it
// costs a listing of the agents and a stamp of every identity. That is all
// it may cost: identities it had to read are recorded in the session cache,
// so that the next such check reads none, and a check that read none writes
// nothing. Whatever it trusts, an identity rewritten since must be read.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pelk_home.h"
#include "platform/files.h"
#include "platform/text.h"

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

fs::path cache_of(const AgentHome& home) { return home.pelkery() / kSessionCache; }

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

// Anyone can write the cache: another program may cut it short in place
// while a hook reads it, or make it huge. Neither may cost a hook more than
// a scan of the agents, whose answer then replaces the file.

/// `count` entries of agents that have no directory, in the cache's form:
/// a cache of some megabytes, which a lookup reads for a while.
std::string entries_of_no_agents(int count) {
  std::string text = "pelk session index 1\n";
  for (int i = 0; i < count; ++i) {
    const std::string id = "gone-" + std::to_string(i);
    text += "\"" + id + "-session\"\t" + id + "\t1:" + std::to_string(i) + "\t52\t1000\n";
  }
  return text;
}

/// A check of the home's own agent shows the message just queued for it.
void expect_agent_answered(const AgentHome& home, std::string_view body) {
  add_pending_row(home.spool(), "friend", body);
  const PelkRun run = check_of(home, AgentHome::session_id());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(bodies_shown(run), std::vector<std::string>{std::string(body)}) << run.err;
}

TEST(no_agent_lookup, a_cache_cut_short_in_place_while_hooks_read_it_costs_them_nothing) {
  const AgentHome home;
  settled_agents(home);
  const std::string big = entries_of_no_agents(40'000);
  const fs::path cache = cache_of(home);
  platform::write_file(cache, big);
  std::atomic<bool> done = false;
  // Written whole and cut to a tenth, in place, over and over: a reader
  // that had mapped it would find pages gone under it (SIGBUS).
  std::thread cutter([&] {
    while (!done) {
      try {
        platform::write_file(cache, big);
        fs::resize_file(cache, big.size() / 10);
      } catch (const std::exception&) {
        // Replaced by a hook's rename meanwhile: the next round cuts that one.
      }
    }
  });
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    expect_agent_answered(home, "round " + std::to_string(round));
    const PelkRun stranger = check_of(home, kStranger);
    EXPECT_EQ(stranger.status, 0) << stranger.err;
    EXPECT_EQ(stranger.out, "");
  }
  done = true;
  cutter.join();
}

TEST(no_agent_lookup, a_huge_cache_or_one_without_a_line_end_is_passed_over_and_replaced) {
  const struct {
    const char* name;
    void (*spoil)(const fs::path& cache);
  } kCases[] = {
      {"a valid header and 12 MiB without a line end",
       [](const fs::path& cache) {
         platform::write_file(cache, "pelk session index 1\n" + std::string(12 << 20, 'x'));
       }},
      {"a valid header and 40 MiB without a line end",
       [](const fs::path& cache) {
         platform::write_file(cache, "pelk session index 1\n" + std::string(40 << 20, 'x'));
       }},
#ifndef _WIN32
      // Sparse, so that it takes no room on the disk: read to its end, it
      // took a hook past the host's timeout.
      {"a valid header and a hole of 10 GiB",
       [](const fs::path& cache) {
         platform::write_file(cache, "pelk session index 1\n\"x");
         fs::resize_file(cache, std::uintmax_t{10} << 30);
       }},
#endif
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const AgentHome home;
    settled_agents(home);
    c.spoil(cache_of(home));
    expect_agent_answered(home, "found all the same");
    // The lookup that had to scan wrote its answer in place of the file.
    EXPECT_LT(fs::file_size(cache_of(home)), 4096u);
    c.spoil(cache_of(home));
    stranger_check(home);
    EXPECT_LT(fs::file_size(cache_of(home)), 4096u);
  }
}

// Before the first agent registers there is no pelkery at all: the text
// says so, rather than a system error about a directory.
TEST(no_agent_lookup, a_check_before_any_agent_registered_says_so) {
  const AgentHome home;
  fs::remove_all(home.pelkery());
  const PelkRun run = check_of(home, kStranger);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("no agent has registered yet"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(platform::to_utf8(home.pelkery()) + " does not exist"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("No such file"), std::string::npos) << run.err;
}

// An entry is only a hint: the info.json it stands for decides. One whose
// stamp is right but which names another session (tampered, or an
// identity rewritten and given its old stamp back) must not hand that
// session the agent's messages.
TEST(no_agent_lookup, a_cache_entry_that_names_another_session_loses_to_the_identity) {
  const AgentHome home;
  settled_agents(home);
  stranger_check(home);
  std::string cache = platform::read_file(cache_of(home));
  const std::string line = "\n\"other-session\"\tother\t";
  ASSERT_NE(cache.find(line), std::string::npos) << cache;
  cache.replace(cache.find(line), line.size(), "\n\"nobody's\"\tother\t");
  platform::write_file(cache_of(home), cache);
  set_age(cache_of(home), std::chrono::minutes(1));  // still written well after the identities
  const fs::path other_spool = home.pelkery() / "other" / "spool.db";
  add_pending_row(other_spool, "friend", "for other-session only");

  const PelkRun stranger = check_of(home, kStranger);
  EXPECT_EQ(stranger.status, 0);
  EXPECT_EQ(stranger.out, "") << "another agent's messages shown to a session that is no agent's";
  EXPECT_EQ(pending_rows(other_spool), 1u);
  // The lookup that read the identity put its entry right.
  EXPECT_EQ(platform::read_file(cache_of(home)).find("\"nobody's\""), std::string::npos);

  const PelkRun own = check_of(home, "other-session");
  EXPECT_EQ(bodies_shown(own), std::vector<std::string>{"for other-session only"}) << own.err;
}

}  // namespace
}  // namespace reliability

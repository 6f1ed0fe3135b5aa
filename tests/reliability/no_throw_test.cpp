// The paths of a normal hook event throw nothing. The first exception of a
// static binary costs milliseconds, more than the rest of a hook run, and
// the host starts a hook on every event of every session. pelk_throw_count
// is pelk built to name each exception it throws on standard error; on the
// paths here pelk has nothing else to say, so standard error stays empty.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pelk_home.h"
#include "platform/files.h"

namespace reliability {
namespace {

#ifdef PELK_THROW_COUNT_PATH
const fs::path kThrowCount = PELK_THROW_COUNT_PATH;
#endif

constexpr std::string_view kPayload = R"({"session_id":"session"})";
constexpr std::string_view kOtherPayload = R"({"session_id":"not an agent's"})";

struct Step {
  std::vector<std::string> args;
  std::string_view input;
  bool prints_messages = false;  ///< a drain: the reply on standard output
};

// Unused where the build has no pelk_throw_count (Windows).
[[maybe_unused]] PelkRun run_step(const AgentHome& home, const fs::path& program,
                                  const Step& step) {
  return home.run({.program = program, .args = step.args, .input = step.input});
}

TEST(no_throw, the_build_names_what_it_throws) {
#ifndef PELK_THROW_COUNT_PATH
  GTEST_SKIP() << "pelk_throw_count needs GNU ld's --wrap";
#else
  // A payload that is not JSON is no normal path: the parser throws, and
  // the build must say so, or the test below would show nothing.
  const AgentHome home;
  const PelkRun run = run_step(home, kThrowCount, {.args = {"hook-check"}, .input = "{oops"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("pelk_throw_count: throws"), std::string::npos) << run.err;
#endif
}

TEST(no_throw, normal_hook_events_throw_nothing) {
#ifndef PELK_THROW_COUNT_PATH
  GTEST_SKIP() << "pelk_throw_count needs GNU ld's --wrap";
#else
  const Step check{.args = {"hook-check"}, .input = kPayload};
  const Step drain{.args = {"hook-check"}, .input = kPayload, .prints_messages = true};
  const Step idle{.args = {"hook-idle"},
                  .input = R"({"session_id":"session","hook_event_name":"Stop"})"};
  const Step deliver{.args = {"deliver", "agent", "friend"}, .input = "hello\n"};
  struct Case {
    const char* name;
    std::function<void(const AgentHome&)> seed;
    std::vector<Step> steps;
  };
  const Case kCases[] = {
      // The first lookup finds no session cache, no spool and an empty
      // inbox; the second hits the cache it wrote.
      {"no cache, no spool, empty inbox", [](const AgentHome&) {}, {check, check, idle}},
      {"no inbox directory", [](const AgentHome& home) { fs::remove(home.inbox()); }, {check}},
      {"empty spool", [](const AgentHome& home) { create_spool(home.spool()); }, {check, check}},
      {"only delivered rows",
       [](const AgentHome& home) {
         create_spool(home.spool());
         insert_message(home.spool(), "friend", "old news");
       },
       {drain, check}},
      {"deliver, then a drain of both stores",
       [](const AgentHome& home) { drop_inbox_file(home.inbox(), "1-1.msg", "friend", "hi"); },
       {deliver, deliver, drain, check, idle}},
      {"a session that is no agent",
       [](const AgentHome& home) { home.add_agent("other", "other session"); },
       {{.args = {"hook-check"}, .input = kOtherPayload},
        {.args = {"hook-idle"}, .input = kOtherPayload}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const AgentHome home;
    c.seed(home);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.args.front());
      const PelkRun run = run_step(home, kThrowCount, step);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.out.empty(), !step.prints_messages) << run.out;
    }
  }
#endif
}

}  // namespace
}  // namespace reliability

// Payloads that are JSON by its grammar, as a JavaScript host writes them:
// a lone surrogate escape where it cut a string inside a character, nesting
// as deep as a tool's output, a session id of any size. Each is answered for
// the payload's own session and event, or not at all, never for the session
// that PELK_SESSION_ID names (a shell may inherit another agent's).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixture/tool_files.h"
#include "pelk_home.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"

namespace reliability {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::string_view kBystandersSession = "bystander-session";

/// A home whose agent and a bystander each have a message pending, with
/// PELK_SESSION_ID naming the bystander's session.
struct TwoAgents {
  TwoAgents() {
    home.add_agent("bystander", kBystandersSession);
    add_pending_row(home.spool(), "friend", "for the agent");
    add_pending_row(bystander_spool(), "friend", "for the bystander");
  }
  fs::path bystander_spool() const { return home.pelkery() / "bystander" / "spool.db"; }
  PelkRun check(std::string_view payload) const {
    return home.run({.args = {"hook-check"},
                     .input = payload,
                     .env = {{"PELK_SESSION_ID", std::string(kBystandersSession)}}});
  }
  AgentHome home;
};

/// Whether `run` answered at `event` with exactly the agent's message.
void expect_answered_for_the_agent(const TwoAgents& homes, const PelkRun& run,
                                   std::string_view event) {
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(is_complete_reply(run.out)) << run.out << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out).at("hookSpecificOutput").at("hookEventName"), event);
  EXPECT_EQ(bodies_shown(run), std::vector<std::string>{"for the agent"});
  EXPECT_EQ(pending_rows(homes.home.spool()), 0u);
  EXPECT_EQ(pending_rows(homes.bystander_spool()), 1u) << "answered for PELK_SESSION_ID's session";
}

TEST(payloads, a_lone_surrogate_is_answered_for_the_payloads_session_and_event) {
  for (const std::string_view event : {"PreToolUse", "PostToolUse"}) {
    SCOPED_TRACE(event);
    const TwoAgents homes;
    // A tool's output cut inside an emoji, before the members pelk needs.
    const std::string payload = R"({"tool_input":{"command":"echo \ud83d"},"hook_event_name":")" +
                                std::string(event) + R"(","session_id":")" +
                                AgentHome::session_id() + "\"}";
    expect_answered_for_the_agent(homes, homes.check(payload), event);
  }
}

// A session id that holds one, as a launcher that writes info.json with
// JSON.stringify keeps it, is that session's and no other's.
TEST(payloads, a_session_id_with_a_lone_surrogate_is_that_sessions) {
  const TwoAgents homes;
  const std::string placeholder = "\"placeholder\"";
  std::string info =
      fixture::identity(AgentHome::agent_id(), "placeholder", platform::current_process_id());
  info.replace(info.find(placeholder), placeholder.size(), R"("s\ud83d")");
  platform::write_file(homes.home.agent() / "info.json", info);
  // Another agent's session reads the same where the surrogate's bytes are
  // taken for invalid UTF-8, one U+FFFD each; its name sorts first.
  const fs::path replaced = homes.home.pelkery() / "a-replaced";
  homes.home.add_agent("a-replaced", "s\uFFFD\uFFFD\uFFFD");
  add_pending_row(replaced / "spool.db", "friend", "for U+FFFD");

  for (int run = 0; run < 3; ++run) {  // a lookup, then the session cache's answers
    SCOPED_TRACE(run);
    if (run != 0) add_pending_row(homes.home.spool(), "friend", "for the agent");
    const PelkRun check = homes.check(R"({"session_id":"s\ud83d","hook_event_name":"PreToolUse"})");
    expect_answered_for_the_agent(homes, check, "PreToolUse");
    EXPECT_EQ(pending_rows(replaced / "spool.db"), 1u) << "answered for the other session";
  }
  // And the other session is not answered for this one.
  add_pending_row(homes.home.spool(), "friend", "for the agent");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const PelkRun other = homes.check("{\"session_id\":\"s\uFFFD\uFFFD\uFFFD\"}");
    if (run == 0) {
      EXPECT_EQ(bodies_shown(other), std::vector<std::string>{"for U+FFFD"});
    }
    EXPECT_EQ(pending_rows(homes.home.spool()), 1u) << "answered for the lone surrogate's session";
  }
}

TEST(payloads, a_payload_nested_a_hundred_thousand_levels_is_answered) {
  const TwoAgents homes;
  constexpr std::size_t kDepth = 100'000;
  const std::string payload = R"({"tool_response":)" + std::string(kDepth, '[') +
                              std::string(kDepth, ']') + R"(,"session_id":")" +
                              AgentHome::session_id() + R"(","hook_event_name":"PreToolUse"})";
  expect_answered_for_the_agent(homes, homes.check(payload), "PreToolUse");
}

// A session id of 100 MiB is no agent's: nothing is answered, nothing marked,
// and reading it costs no more memory than a short one.
TEST(payloads, a_huge_session_id_is_nobodys_and_costs_little_memory) {
  const TwoAgents homes;
  const std::string before = snapshot(homes.home.qor());
  platform::SpawnOptions spawn{.program = pelk(),
                               .args = {"hook-check"},
                               .env_overrides = {},
                               .env_removals = {"PELK_STOP_AT", "PELK_FAIL_AT"}};
  spawn.env_overrides = {{"HOME", platform::to_utf8(homes.home.path())},
                         {"USERPROFILE", platform::to_utf8(homes.home.path())},
                         {"QOR_HOME", platform::to_utf8(homes.home.qor())},
                         {"PELK_SESSION_ID", std::string(kBystandersSession)}};
  platform::Child child = platform::Child::spawn(spawn);
  // The test holds one MiB of it at a time, not the payload.
  const std::string piece(kMiB, 's');
  child.write_all(R"({"hook_event_name":"PostToolUse","session_id":")");
  for (int i = 0; i < 100; ++i) child.write_all(piece);
  child.write_all("\"}");
  const platform::CapturedOutput output = child.drain();
  EXPECT_EQ(child.wait(), 0) << output.err;

  EXPECT_EQ(output.out, "");
  EXPECT_NE(output.err.find("session_id is longer than"), std::string::npos) << output.err;
  EXPECT_EQ(snapshot(homes.home.qor()), before) << "a check did something for another session";
  expect_small_peak(child);
}

}  // namespace
}  // namespace reliability

// How pelk's hook-check meets each event with both of its stores, and a body
// too long for any reply. What every tool owes the host at its events, for
// what deliver queued, is hook_contract's.

#include <gtest/gtest.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pelk_home.h"
#include "platform/files.h"

namespace reliability {
namespace {

constexpr std::size_t kCap = 10'000;  // the host's cap on additionalContext

/// hook-check with this home's session and, unless `event` is null, the
/// member "hook_event_name" set to it.
PelkRun check_at(const AgentHome& home, const nlohmann::json& event) {
  nlohmann::ordered_json payload;
  payload["session_id"] = AgentHome::session_id();
  if (!event.is_null()) payload["hook_event_name"] = event;
  return home.run({.args = {"hook-check"}, .input = payload.dump()});
}

/// The hookSpecificOutput of a reply; throws when there is none.
nlohmann::json hook_output_of(const PelkRun& run) {
  return nlohmann::json::parse(run.out).at("hookSpecificOutput");
}

/// The length of valid UTF-8 `text` as a JavaScript string has it: one unit
/// per character, two for one beyond U+FFFF (a four-byte sequence).
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const unsigned char b : text) units += ((b & 0xC0) != 0x80) + (b >= 0xF0);
  return units;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const unsigned char b : text) count += (b & 0xC0) != 0x80;
  return count;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The suite's payload names no event: a check runs after a tool call, and
// the reply names PostToolUse. Spool messages come before inbox files.
TEST(events, a_payload_without_an_event_is_taken_for_post_tool_use) {
  const AgentHome home;
  add_pending_row(home.spool(), "friend", "from the spool");
  drop_inbox_file(home.inbox(), "1-1.msg", "friend", "from the inbox");
  platform::write_file(home.agent() / kIdleReady, "");

  const PelkRun run = check_at(home, nullptr);
  EXPECT_EQ(run.status, 0);
  ASSERT_NO_THROW(hook_output_of(run)) << run.out << run.err;
  EXPECT_EQ(hook_output_of(run).at("hookEventName"), "PostToolUse");
  const auto shown = shown_messages(run.out);
  ASSERT_EQ(shown.size(), 2u) << run.out;
  EXPECT_EQ(shown[0].body, "from the spool");
  EXPECT_EQ(shown[1].body, "from the inbox");
  EXPECT_EQ(pending_rows(home.spool()), 0u);
  EXPECT_EQ(inbox_files(home.inbox()), 0u);
  EXPECT_FALSE(platform::entry_exists(home.agent() / kIdleReady)) << "the agent is busy";
}

// At an event that takes no context, and at one no host sends, pelk leaves
// spool and inbox alike for the next check and says on one line which event
// it met.
TEST(events, an_event_that_takes_no_context_leaves_everything_for_the_next_check) {
  const nlohmann::json kEvents[] = {
      "Stop",
      "SubagentStop",
      "Notification",
      "PreCompact",
      "SessionEnd",
      "postToolUse",  // the host compares names exactly
      "",
      5,
      nullptr /* the JSON value null, not an absent member */,
  };
  for (const nlohmann::json& event : kEvents) {
    SCOPED_TRACE(event.dump());
    const AgentHome home;
    add_pending_row(home.spool(), "friend", "from the spool");
    drop_inbox_file(home.inbox(), "1-1.msg", "friend", "from the inbox");
    // A check clears both once it has handed everything over.
    platform::write_file(home.agent() / kIdleReady, "");
    platform::write_file(home.agent() / kHasMessages, "");
    const std::string before = snapshot(home.qor());

    nlohmann::ordered_json payload;
    payload["session_id"] = AgentHome::session_id();
    payload["hook_event_name"] = event;
    const PelkRun run = home.run({.args = {"hook-check"}, .input = payload.dump()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "") << "the host rejects any reply at this event";
    // One line, naming the event as the payload has it: a name that is no
    // string as its text.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    const std::string named = event.is_string() ? nlohmann::json(event).dump()
                                                : "not a string but " + event.dump();
    EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
    EXPECT_EQ(snapshot(home.qor()), before);
    EXPECT_TRUE(platform::entry_exists(home.agent() / kIdleReady));
    EXPECT_TRUE(platform::entry_exists(home.agent() / kHasMessages));

    const PelkRun next = check_at(home, "PostToolUse");
    const auto shown = shown_messages(next.out);
    ASSERT_EQ(shown.size(), 2u) << next.out << next.err;
    EXPECT_EQ(shown[0].body, "from the spool");
    EXPECT_EQ(shown[1].body, "from the inbox");
  }
}

// hook_contract checks the cap on messages queued by deliver; these come
// from inbox files, which pelk drains after the spool.
TEST(events, inbox_files_with_wide_characters_stay_within_the_cap) {
  struct Case {
    const char* name;
    std::string_view character;
  };
  const Case kCases[] = {
      {"astral (two UTF-16 units)", "\U0001F600"},
      {"two-byte (one unit)", "\u00e9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const AgentHome home;
    // Lengths that vary, so each reply ends at another place; the names
    // sort in queued order.
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < 24; ++i) {
      bodies.push_back(std::to_string(i) + " " + repeated(c.character, 300 + 41 * i));
      drop_inbox_file(home.inbox(), "1-" + std::to_string(100 + i) + ".msg", "friend",
                      bodies.back());
    }

    std::vector<std::string> received;
    std::size_t checks = 0;
    for (; checks < bodies.size() + 1; ++checks) {
      const PelkRun run = check_at(home, "UserPromptSubmit");
      if (run.out.empty()) break;
      const std::string context = hook_output_of(run).at("additionalContext");
      EXPECT_LE(utf16_units(context), kCap)
          << "check " << checks << ": " << code_points(context) << " code points";
      for (const Shown& shown : shown_messages(run.out)) {
        EXPECT_FALSE(shown.truncated) << "a message that fits a reply of its own was cut";
        received.push_back(shown.body);
      }
    }
    EXPECT_GT(checks, 1u) << "the batch never met the cap";
    EXPECT_EQ(received, bodies);
    EXPECT_EQ(inbox_files(home.inbox()), 0u);
  }
}

TEST(events, a_body_too_long_for_any_reply_is_cut_between_whole_characters) {
  // An odd and an even number of units before the emoji, so that the room
  // left ends once in the middle of a two-unit character whichever way the
  // frame falls.
  const std::string kBodies[] = {
      repeated("\U0001F600", 8000),
      "x" + repeated("\U0001F600", 8000),
      repeated("\u00e9\U0001F600", 5000),
  };
  for (const std::string& body : kBodies) {
    SCOPED_TRACE(body.substr(0, 9));
    const AgentHome home;
    add_pending_row(home.spool(), "friend", body);

    const PelkRun run = check_at(home, "PostToolUse");
    ASSERT_NO_THROW(hook_output_of(run)) << run.out << run.err;
    const std::string context = hook_output_of(run).at("additionalContext");
    EXPECT_LE(utf16_units(context), kCap);
    const auto shown = shown_messages(run.out);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown.front().truncated);
    // A character split in two would show as U+FFFD and break the prefix.
    EXPECT_TRUE(body.starts_with(shown.front().body)) << "not cut between whole characters";
    EXPECT_GT(utf16_units(shown.front().body), kCap * 9 / 10) << "far more cut than needed";
    EXPECT_TRUE(platform::read_file(shown.front().file) == body) << "the saved body differs";
  }
}

}  // namespace
}  // namespace reliability

// Runs the hook_chain suite against tools that are broken on purpose, one
// test at a time, and checks that it fails each fault with the message that
// names it, and passes each deviation that the tool's contract allows.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faulty_pelk/faults.h"
#include "faulty_pelk/tool_paths.h"  // kFaultyPelkForward, for the kit's --tool
#include "fixture/process_cost.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

// The suites built against the faulty tool or a path with none, hook_contract
// built against the faulty tool, and the kit's hook_chain, given the faulty
// tool with --tool.
enum class Suite { kFaultyTool, kMissingTool, kContract, kKitChain };
enum class Outcome { kFails, kPasses };

struct Row {
  std::string_view fault;  // PELK_FAULT for the faulty tool
  std::string_view test;   // a test of the suite, or "*" for all of them
  Outcome outcome;
  std::string message;  // must appear whole in the suite's output
  // Must appear in this order after the message, in the failure report that
  // the suite adds after a failed test's own messages.
  std::vector<std::string> report = {};
  Suite suite = Suite::kFaultyTool;
  /// Must not appear anywhere in the suite's output: advice that belongs
  /// to another cause than the one the row's fault plants.
  std::vector<std::string> absent = {};
  std::vector<std::string> args = {};  // for the suite, besides the filter
};

#ifdef _WIN32
constexpr std::string_view kKilledStatus = "-1073741819";  // 0xC0000005 as an int32
constexpr std::string_view kSeparator = "\\";
// A Windows path holds backslashes, so the shell line quotes it.
constexpr std::string_view kPathQuote = "'";
constexpr char kNativeSeparator = '\\';
#else
constexpr std::string_view kKilledStatus = "-9";  // SIGKILL
constexpr std::string_view kSeparator = "/";
constexpr std::string_view kPathQuote = "";
constexpr char kNativeSeparator = '/';
#endif

/// The faulty tool as a report names a run of it: by its native path.
std::string faulty_tool_native() {
  std::string path(kFaultyPelkForward);
  for (char& c : path) {
    if (c == '/') c = kNativeSeparator;
  }
  return path;
}

const std::string kOnePass = "[  PASSED  ] 1 test.";
const std::string kAllPass = "[  PASSED  ] 7 tests.";
// An equality failure with no message of its own ends where its failure part
// does: the next part is the failure report (see run_suite for "Failure").
const std::string kReportFollows = "\nFailure\nFailed\ntool runs:\n";

/// How the failure report shows a captured output of `size` bytes, all of
/// them `fill` on one line: its size, then the first 400 bytes.
std::string shown_flood(std::string_view name, std::size_t size, char fill) {
  return "     " + std::string(name) + ": " + std::to_string(size) +
         " bytes, the first 400 shown, " + std::to_string(size - 400) + " left out\n       | " +
         std::string(400, fill) + "\n";
}

/// How the failure report shows a standard error of `size` bytes, all of
/// them `fill` on one line: its size, its first 400 bytes and its last 400.
std::string shown_flood_ends(std::string_view name, std::size_t size, char fill) {
  return "     " + std::string(name) + ": " + std::to_string(size) +
         " bytes, the first 400 and the last 400 shown\n       | " + std::string(400, fill) +
         "\n       ... " + std::to_string(size - 800) + " bytes left out\n       | " +
         std::string(400, fill) + "\n";
}

// hook_chain's payloads name no event, and the report says what that means.
const std::string kNoEventName =
    "     event: no hook_event_name, which a tool must read as PostToolUse\n";

const Row kRows[] = {
    // Exit status.
    {"exit-nonzero", "hook_check_no_messages_returns_empty", Outcome::kFails,
     "result.exit_status\n    Which is: 1\n  0\nhook-check should always exit 0\n"},
    {"exit-nonzero", "hook_check_clears_idle_ready", Outcome::kFails,
     "result.exit_status\n    Which is: 1\n  0" + kReportFollows},
    {"exit-nonzero", "hook_idle_sets_idle_ready", Outcome::kFails,
     "result.exit_status\n    Which is: 1\n  0\nhook-idle should always exit 0\n"},
    {"exit-nonzero", "hook_check_drains_pending_message", Outcome::kFails,
     "result.exit_status\n    Which is: 1\n  0\nhook-check should always exit 0\n"},
    {"exit-nonzero", "hook_idle_leaves_messages_for_poll", Outcome::kFails,
     "result.exit_status\n    Which is: 1\n  0" + kReportFollows},
    {"exit-nonzero", "full_hook_chain_deliver_check_idle", Outcome::kFails,
     "delivered.exit_status\n    Which is: 1\n  0\ndeliver should exit 0, stderr: \n"},
    {"check-exits-nonzero", "full_hook_chain_deliver_check_idle", Outcome::kFails,
     "checked.exit_status\n    Which is: 1\n  0" + kReportFollows},
    {"idle-exits-nonzero", "full_hook_chain_deliver_check_idle", Outcome::kFails,
     "idled.exit_status\n    Which is: 1\n  0" + kReportFollows},
    {"killed", "hook_check_no_messages_returns_empty", Outcome::kFails,
     "    Which is: " + std::string(kKilledStatus) + "\n  0\nhook-check should always exit 0\n"},
    {"killed", "session_cache_populated_on_lookup", Outcome::kFails,
     "    Which is: " + std::string(kKilledStatus) + "\n  0" + kReportFollows},
    // Output of hook-check.
    {"no-output", "hook_check_drains_pending_message", Outcome::kFails,
     "hook-check should output hookSpecificOutput JSON, got: \n"},
    {"reply-without-hook-output", "hook_check_drains_pending_message", Outcome::kFails,
     "hook-check should output hookSpecificOutput JSON, got: " +
         std::string(faulty::kReplyWithoutHookOutput) + "\n"},
    {"reply-without-body", "hook_check_drains_pending_message", Outcome::kFails,
     "hook-check should include message body in output, got: " +
         std::string(faulty::kReplyWithoutBody) + "\n"},
    {"reply-without-pelk-messages", "hook_check_drains_pending_message", Outcome::kFails,
     "hook-check should wrap messages in pelk_messages XML, got: " +
         std::string(faulty::kReplyWithoutPelkMessages) + "\n"},
    {"no-output", "full_hook_chain_deliver_check_idle", Outcome::kFails,
     "hook-check should output the delivered message, got: \n"},
    {"invalid-utf8-output", "hook_check_no_messages_returns_empty", Outcome::kFails,
     "hook-check with no messages should produce empty stdout, got: " +
         std::string(faulty::kInvalidUtf8OutputDecoded) + "\n"},
    {"white-space-only", "hook_check_no_messages_returns_empty", Outcome::kPasses, kOnePass},
    {"flood", "hook_check_clears_idle_ready", Outcome::kPasses, kOnePass},
    // The failure report: what the tool was given (environment, event, input),
    // what it said, cut to 400 bytes (standard error at both ends), the line
    // that runs it again, and what the home held.
    {"stderr-only",
     "hook_check_drains_pending_message",
     Outcome::kFails,
     "hook-check should output hookSpecificOutput JSON, got: \n",
     {"tool runs:\n  1. ", " hook-check\n     environment: HOME=", " USERPROFILE=", " QOR_HOME=",
      " PELK_SESSION_ID=test-session-msg-002\n" + kNoEventName +
          "     stdin: 37 bytes\n       | {\"session_id\":\"test-session-msg-002\"}\n"
          "     exit status: 0\n     stdout: empty\n     stderr: " +
          std::to_string(faulty::kSpoolError.size()) + " bytes\n       | " +
          std::string(faulty::kSpoolError) + "\n     run again: env HOME=",
      " PELK_SESSION_ID=test-session-msg-002 ", " hook-check < ",
      ".run-1.stdin" + std::string(kPathQuote) + "\n",
      "isolated home: ", "spool .qor/pelkery/msg-agent/spool.db: 1 row\n"}},
    {"flood",
     "hook_check_no_messages_returns_empty",
     Outcome::kFails,
     "hook-check with no messages should produce empty stdout, got: " +
         std::string(faulty::kFloodBytes, 'x') + "\n",
     {shown_flood("stdout", faulty::kFloodBytes, 'x') +
      shown_flood_ends("stderr", faulty::kFloodBytes, 'x')}},
    {"stderr-noise", "*", Outcome::kPasses, kAllPass},
    // Sentinels.
    {"keeps-idle-ready", "hook_check_clears_idle_ready", Outcome::kFails,
     ".idle-ready should be cleared by hook-check (agent is busy)\n"},
    {"keeps-idle-ready", "full_hook_chain_deliver_check_idle", Outcome::kFails,
     R"(assertion failed: !perch.join(".idle-ready").exists())"
     "\n"},
    {"keeps-has-messages", "hook_check_drains_pending_message", Outcome::kFails,
     ".has-messages sentinel should be cleared after hook-check drain\n"},
    {"keeps-has-messages", "full_hook_chain_deliver_check_idle", Outcome::kFails,
     R"(assertion failed: !perch.join(".has-messages").exists())"
     "\n"},
    {"idle-ready-never-set", "hook_idle_sets_idle_ready", Outcome::kFails,
     ".idle-ready should be set by hook-idle\n"},
    {"idle-ready-never-set", "hook_idle_leaves_messages_for_poll", Outcome::kFails,
     ".idle-ready should be set after hook-idle completes\n"},
    {"idle-ready-never-set", "full_hook_chain_deliver_check_idle", Outcome::kFails,
     ".idle-ready should be set after hook-idle\n"},
    {"has-messages-never-set", "full_hook_chain_deliver_check_idle", Outcome::kFails,
     ".has-messages should be set after deliver\n"},
    {"idle-ready-as-directory", "hook_idle_sets_idle_ready", Outcome::kPasses, kOnePass},
    {"idle-ready-as-directory", "full_hook_chain_deliver_check_idle", Outcome::kPasses, kOnePass},
    // Spool rows.
    {"deletes-spool-rows", "hook_check_drains_pending_message", Outcome::kFails,
     "delivered_count(spool)\n    Which is: 0\n  1\n"
     "spool message should be marked delivered after hook-check\n"},
    {"adds-pending-row", "hook_check_drains_pending_message", Outcome::kFails,
     "pending_count(spool)\n    Which is: 1\n  0\n"
     "no pending messages should remain after hook-check\n"},
    // Inbox.
    {"consumes-inbox", "hook_idle_leaves_messages_for_poll", Outcome::kFails,
     "    Which is: 0\n  1u\n    Which is: 1\ninbox message should remain for poll to deliver\n"},
    {"renames-without-msg",
     "hook_idle_leaves_messages_for_poll",
     Outcome::kFails,
     "    Which is: 0\n  1u\n    Which is: 1\ninbox message should remain for poll to deliver\n",
     {"isolated home: ", "\n  .qor/pelkery/idle-drain-agent/inbox/",
      "-99999.done (file, 52 bytes)\n  .qor/pelkery/idle-drain-agent/info.json (file, "}},
#ifndef _WIN32
    // Windows file names ignore case, so there the rename changes nothing.
    {"upper-cases-msg", "hook_idle_leaves_messages_for_poll", Outcome::kFails,
     "    Which is: 0\n  1u\n    Which is: 1\ninbox message should remain for poll to deliver\n"},
#endif
    {"doubles-message", "hook_idle_leaves_messages_for_poll", Outcome::kFails,
     "    Which is: 2\n  1u\n    Which is: 1\ninbox message should remain for poll to deliver\n"},
    {"removes-inbox", "hook_idle_leaves_messages_for_poll", Outcome::kFails,
     "cannot open directory: "},
    {"renames-keeping-msg", "hook_idle_leaves_messages_for_poll", Outcome::kPasses, kOnePass},
    {"adds-other-entries", "hook_idle_leaves_messages_for_poll", Outcome::kPasses, kOnePass},
    // Session cache.
    {"removes-cache", "session_cache_populated_on_lookup", Outcome::kFails,
     "session cache should be populated after hook-check lookup\n"},
    {"cache-in-agent-directory", "session_cache_populated_on_lookup", Outcome::kFails,
     "session cache should be populated after hook-check lookup\n"},
    {"cache-holds-agent-only", "session_cache_populated_on_lookup", Outcome::kFails,
     "session cache should contain the session_id, got: cache-agent\n"},
    {"cache-holds-session-only", "session_cache_populated_on_lookup", Outcome::kFails,
     "session cache should map session_id to pelk_id, got: test-session-cache-006\n"},
    // Output of hook-idle.
    {"idle-prints-line-feed", "hook_idle_leaves_messages_for_poll", Outcome::kFails,
     "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: \n\n"},
    {"idle-prints-line-feed", "full_hook_chain_deliver_check_idle", Outcome::kPasses, kOnePass},
    {"idle-prints-drained", "full_hook_chain_deliver_check_idle", Outcome::kFails,
     "hook-idle should NOT re-output already drained messages\n"},
    // deliver.
    {"deliver-fails", "full_hook_chain_deliver_check_idle", Outcome::kFails,
     "    Which is: 1\n  0\ndeliver should exit 0, stderr: " +
         std::string(faulty::kDeliverErrorDecoded) + "\n"},
    // No tool at the configured path.
    {"",
     "hook_check_no_messages_returns_empty",
     Outcome::kFails,
     "C++ exception with description \"failed to spawn hook-check: ",
     {"tool runs:\n  1. ",
      "no-such-dir" + std::string(kSeparator) + "pelk hook-check\n     environment: HOME=",
      "\n" + kNoEventName + "     stdin: 39 bytes\n",
      "\n     did not finish: failed to spawn hook-check: ", "\n     run again: env HOME=",
      "isolated home: 6 entries\n  .claude/LIVE_AGENT_IDS.json (file, 25 bytes)\n"},
     Suite::kMissingTool},
    {"",
     "hook_idle_sets_idle_ready",
     Outcome::kFails,
     "C++ exception with description \"failed to spawn hook-idle: ",
     {},
     Suite::kMissingTool},
    {"",
     "full_hook_chain_deliver_check_idle",
     Outcome::kFails,
     "C++ exception with description \"deliver failed: ",
     {},
     Suite::kMissingTool},
    // The suite's promises to the tool: environment, arguments, input, files.
    {"check-fixture", "*", Outcome::kPasses, kAllPass},
    // Where a message waits is the tool's choice.
    {"moves-inbox-at-silent-event", "*", Outcome::kPasses, kAllPass},
    {"deliver-writes-inbox", "*", Outcome::kPasses, kAllPass},
    {"cdata-bodies", "*", Outcome::kPasses, kAllPass},
};

// The kit's hook_chain, which is given the tool with --tool: the same tests
// fail the same faults, its report names the tool it was given, and a
// variant that the contract allows passes all seven.
const Row kKitRows[] = {
    {"idle-ready-never-set",
     "hook_idle_sets_idle_ready",
     Outcome::kFails,
     ".idle-ready should be set by hook-idle\n",
     {"tool runs:\n  1. " + faulty_tool_native() + " hook-idle\n"},
     Suite::kKitChain},
    {"idle-ready-never-set",
     "full_hook_chain_deliver_check_idle",
     Outcome::kFails,
     ".idle-ready should be set after hook-idle\n",
     {},
     Suite::kKitChain},
    {"stderr-noise", "*", Outcome::kPasses, kAllPass, {}, Suite::kKitChain},
};

/// The message of a contract row that passes: check_row asks the suite how
/// many tests the row's filter lists and looks for GoogleTest's line that
/// all of them passed, so that the row holds as cases are added.
const std::string kEveryListedTestPasses = "(every test that the filter lists passes)";

// hook_contract against the faulty tool: each fault of what the host needs
// fails the test that names it, and a fault the host does not mind passes.
const Row kContractRows[] = {
    {"reply-at-stop",
     "events_that_cannot_carry_context_hand_nothing_over",
     Outcome::kFails,
     "the host drops a reply at Stop, so hook-check must print none, got: "
     "{\"hookSpecificOutput\":{\"hookEventName\":\"Stop\"",
     {},
     Suite::kContract},
    {"delivers-at-silent-event",
     "events_that_cannot_carry_context_hand_nothing_over",
     Outcome::kFails,
     "marked delivered at Stop: Spool note kept for a later event\n",
     {"the next check at PostToolUse gave no reply\n"},
     Suite::kContract},
    {"clears-has-messages-at-silent-event",
     "events_that_cannot_carry_context_hand_nothing_over",
     Outcome::kFails,
     ".has-messages went at Stop, with every message still to come\n",
     {},
     Suite::kContract},
    {"idle-prints-line-feed",
     "events_that_cannot_carry_context_hand_nothing_over",
     Outcome::kFails,
     "hook-idle must print nothing at all, got: \n\n",
     {},
     Suite::kContract},
    {"white-space-only",
     "events_that_cannot_carry_context_hand_nothing_over",
     Outcome::kPasses,
     kEveryListedTestPasses,
     {},
     Suite::kContract},
    {"event-name-fixed",
     "reply_at_each_event_that_takes_context",
     Outcome::kFails,
     "hookEventName is \"PostToolUse\" at event \"PreToolUse\", got: ",
     {},
     Suite::kContract},
    {"two-json-objects",
     "reply_at_each_event_that_takes_context",
     Outcome::kFails,
     "the reply is not exactly one JSON object",
     {},
     Suite::kContract},
    {"unescaped-control-characters",
     "bodies_with_framing_characters_keep_the_reply_whole",
     Outcome::kFails,
     "the reply is not exactly one JSON object",
     {},
     Suite::kContract},
    {"cap-in-bytes",
     "context_stays_within_the_cap_and_every_message_arrives_whole",
     Outcome::kFails,
     "message [m1] (9000 UTF-16 units) was shown whole 0 times",
     {" replies, only cut\n  where it is now: ",
      "\nwhat tools usually get wrong here: count the cap in UTF-16 units"},
     Suite::kContract},
    {"cap-in-code-points",
     "context_stays_within_the_cap_and_every_message_arrives_whole",
     Outcome::kFails,
     " UTF-16 units, over the host's cap of 10000 (only a message too long for any reply may go "
     "over it, whole and alone), got: ",
     {},
     Suite::kContract},
    {"drain-reads-then-marks",
     "a_drain_holds_its_lock_from_the_read_to_the_mark",
     Outcome::kFails,
     "message [m0] was shown ",
     {" times, not once, across ", " checks that met a locked spool",
      "\nwhat tools usually get wrong here: take the spool's lock before you read the pending "
      "rows (BEGIN EXCLUSIVE, the lock your commit needs), and hold it until they are marked and "
      "committed\n"},
     Suite::kContract},
    // The wrapper marks and commits before its reply meets the closed pipe.
    {"commits-before-reply",
     "a_reply_that_never_reaches_the_host_loses_nothing",
     Outcome::kFails,
     "message [spool] was shown 0 times, not once, across the 0 replies after one that never "
     "reached the host\n  where it is now: spool row id 1 of agent unheard-agent, marked "
     "delivered, created_at 0, ttl_seconds 0\n",
     {"\nwhat tools usually get wrong here: mark the rows in a transaction",
      "spool .qor/pelkery/unheard-agent/spool.db: 2 rows\n"
      "  id 1, from_id \"friend\", delivered 1, body \"[spool] Spool note whose first reply "
      "went nowhere\"\n"},
     Suite::kContract},
    {"stale-session-memory",
     "a_stale_session_memory_hands_nothing_to_the_wrong_session",
     Outcome::kFails,
     "a check in session 1aa3ced3-a503-44f5-b2b7-bad2ff775769, which the agent has left, must "
     "give no reply, got: {\"hookSpecificOutput\":",
     {"marked delivered in the session the agent left: [new] For the session the agent runs in "
      "now\n"},
     Suite::kContract},
    {"no-agent-writes",
     "a_session_that_is_no_agents_changes_nothing",
     Outcome::kFails,
     "agent directory waiting-agent changed:\n  added last-hook (",
     {},
     Suite::kContract},
    {"creates-missing-agent",
     "deliver_refuses_and_writes_nothing",
     Outcome::kFails,
     "deliver should refuse an unknown agent\n",
     {"deliver wrote into the home:\n  added .qor/pelkery/nobody (directory)\n"},
     Suite::kContract},
    {"check-exits-nonzero",
     "bad_payloads_fail_open",
     Outcome::kFails,
     "a hook fails open: it must let the agent go on\n",
     {},
     Suite::kContract},
    // The report shows the spool's rows, the delivered flag above all.
    {"drops-reply-on-bad-payload",
     "bad_payloads_fail_open",
     Outcome::kFails,
     "marked delivered without being in a reply: First note, pending before the bad payload\n",
     {"isolated home: ",
      "spool .qor/pelkery/open-agent/spool.db: 2 rows\n"
      "  id 1, from_id \"friend\", delivered 1, body \"First note, pending before the bad "
      "payload\"\n"},
     Suite::kContract},
    {"delivers-to-path",
     "deliver_refuses_and_writes_nothing",
     Outcome::kFails,
     "deliver should refuse a parent path\n",
     {"deliver wrote into the home:\n  added data home/outside/inbox/1-1.msg ("},
     Suite::kContract},
    {"reads-one-buffer",
     "bodies_with_framing_characters_keep_the_reply_whole",
     Outcome::kFails,
     "the context should hold the body of 4097 bytes whole, but its first 4096 bytes are all "
     "that it holds as sent: there the body goes on with \"",
     {"0\", the context with \"<"},
     Suite::kContract},
    {"cuts-body-at-nul",
     "bodies_with_framing_characters_keep_the_reply_whole",
     Outcome::kFails,
     "the context should hold \"middle\", got: ",
     {},
     Suite::kContract},
    {"delivers-to-empty-id",
     "deliver_refuses_and_writes_nothing",
     Outcome::kFails,
     "deliver should refuse an empty agent id\n",
     {"deliver wrote into the home:\n  added .qor/pelkery/inbox (directory)\n"},
     Suite::kContract},
    {"drops-inbox-at-silent-event",
     "events_that_cannot_carry_context_hand_nothing_over",
     Outcome::kFails,
     "the next check at PostToolUse should show \"Inbox note kept for later\", got: ",
     {},
     Suite::kContract},
    {"quiet-memory-by-size",
     "a_message_written_after_a_quiet_check_is_shown_by_the_next",
     Outcome::kFails,
     "the check after the write gave no reply",
     {},
     Suite::kContract},
    // What a hurried tool gets wrong where the contract leaves a choice open:
    // where the data home lies, which session the hook is for, how its input
    // comes, what it escapes, where it cuts, and what else runs meanwhile.
    {"ignores-qor-home",
     "reply_at_each_event_that_takes_context",
     Outcome::kFails,
     "this case's data home is QOR_HOME=",
     {},
     Suite::kContract},
    {"trusts-session-variable",
     "reply_at_each_event_that_takes_context",
     Outcome::kFails,
     "agent bystander-agent, whose session PELK_SESSION_ID named while the payload named "
     "another, changed; the payload's session_id decides:\n",
     {"this case's hooks run with PELK_SESSION_ID=c4a7e2f1-93b8-4d6a-8e05-1f2b3c4d5e6f, the "
      "session of agent bystander-agent, while the payload names the agent's own\n"},
     Suite::kContract},
    {"decodes-each-read",
     "input_in_pieces_is_read_whole",
     Outcome::kFails,
     "the context should hold \"[pieces] caf\u00e9 and a smile \U0001F600, whole\" once, got: ",
     {"what tools usually get wrong here: read standard input to its end as bytes, and decode it "
      "once\n"},
     Suite::kContract},
    {"cap-before-escaping",
     "context_stays_within_the_cap_and_every_message_arrives_whole",
     Outcome::kFails,
     " UTF-16 units, over the host's cap of 10000 (only a message too long for any reply may go "
     "over it, whole and alone), got: {\"hookSpecificOutput\"",
     {},
     Suite::kContract},
    {"cuts-inside-surrogate-pair",
     "a_body_too_long_for_any_reply_does_not_block_the_queue",
     Outcome::kFails,
     "the reply is not exactly one JSON object",
     {"what tools usually get wrong here: count the cap in UTF-16 units, after escaping, and cut "
      "only between whole characters\n"},
     Suite::kContract},
    {"relists-inbox-after-commit",
     "an_inbox_file_dropped_while_a_check_runs_is_shown_once",
     Outcome::kFails,
     "message [inbox 0] was shown 0 times, not once, across ",
     {"\nwhat tools usually get wrong here: remove only the inbox files that your reply showed"},
     Suite::kContract},
    {"reply-exits-early",
     "a_reply_read_late_through_a_small_pipe_arrives_whole",
     Outcome::kFails,
     " was marked delivered, but the reply read late did not hold it whole\n",
     {"what tools usually get wrong here: write the whole reply and flush it before you commit"},
     Suite::kContract},
    {"reply-before-exclusive-lock",
     "a_reader_of_the_spool_never_makes_a_message_show_twice",
     Outcome::kFails,
     // Shown twice or more: how many of the checks got the lock in turn varies.
     "message [spool] was shown ",
     {" times, not once, across ", " checks while another program read the spool",
      "\nwhat tools usually get wrong here: take the lock that your commit needs (BEGIN "
      "EXCLUSIVE)"},
     Suite::kContract},
    // What the contract leaves open, met the hurried way: the data home
    // named by the user's home alone, a message that waited, a body cut
    // inside a character, the order of the rows, and the sending side.
    {"data-home-needs-QOR_HOME",
     "reply_at_each_event_that_takes_context",
     Outcome::kFails,
     "deliver exited 1, so the case has no message to check; stderr: pelk: QOR_HOME is not set",
     {"this case's data home is ", ", named by nothing but "},
     Suite::kContract},
#ifdef _WIN32
    // A Windows host may leave HOME unset: the data home is USERPROFILE's.
    {"data-home-from-HOME-only",
     "reply_at_each_event_that_takes_context",
     Outcome::kFails,
     "deliver exited 1, so the case has no message to check; stderr: pelk: cannot find the data "
     "home: HOME is not set",
     {"this case's data home is ",
      ", named by nothing but USERPROFILE=", ": QOR_HOME and HOME are unset"},
     Suite::kContract},
#else
    // On POSIX the user's home is HOME, and this is the careful way.
    {"data-home-from-HOME-only",
     "*",
     Outcome::kPasses,
     kEveryListedTestPasses,
     {},
     Suite::kContract},
#endif
    // A message within its ttl stays pending, so no advice on how a check
    // takes its messages applies.
    {"ttl-in-milliseconds",
     "a_message_within_its_ttl_is_shown_however_long_it_waited",
     Outcome::kFails,
     "message [minute] was shown 0 times, not once, across ",
     {" s after it was queued with ttl_seconds 3600\n  where it is now: spool row id 2 of agent "
      "patient-agent, pending, created_at ",
      " s ago), ttl_seconds 3600\n"},
     Suite::kContract,
     {"what tools usually get wrong here"}},
    {"cuts-inside-character-mended",
     "a_body_too_long_for_any_reply_does_not_block_the_queue",
     Outcome::kFails,
     "the context holds U+FFFD, which no message queued holds, after \"\U0001F600",
     {"\": a body was cut inside a character and its broken bytes mended, so what it shows of "
      "the body is not the body's own characters, got: ",
      "\nwhat tools usually get wrong here: count the cap in UTF-16 units, after escaping, and cut "
      "only between whole characters\n"},
     Suite::kContract},
    // Out of order is no matter of the cap.
    {"drains-newest-first",
     "context_stays_within_the_cap_and_every_message_arrives_whole",
     Outcome::kFails,
     "message [m1] was shown before one queued ahead of it\nwhat tools usually get wrong here: "
     "hand "
     "the messages over in the order they were queued",
     {},
     Suite::kContract,
     {"count the cap in UTF-16 units"}},
    // A message lost where two delivers meet: the report says so first, and
    // lists the deliver runs, and no advice on checks goes with it.
    {"inbox-named-by-the-second",
     "every_message_is_shown_exactly_once_under_load",
     Outcome::kFails,
     " was shown 0 times, not once, across ",
     {"\n  where it is now: no spool row and no inbox file of the data home holds it\n  so the "
      "loss happened on the sending side: every check exited 0, and deliver exited 0 yet left "
      "the message nowhere a check finds it",
      "\n  the case's ", " deliver runs, beside ", " hook runs of which 0 did not exit 0:\n",
      ": exit 0, stdout empty, stderr empty <- carried it\n"},
     Suite::kContract,
     {"what tools usually get wrong here"}},
    // Races on the sending side: with the other senders, and with the checks.
    {"inbox-names-by-millisecond",
     "senders_at_the_same_instant_lose_no_message",
     Outcome::kFails,
     "message [round ",
     {" was shown 0 times, not once, across ",
      " replies after 5 rounds of 8 delivers at the same instant\n  where it is now: ",
      "\nwhat tools usually get wrong here: give each message a name or id that no other deliver "
      "at the same instant can pick"},
     Suite::kContract},
    {"deliver-numbers-its-row",
     "senders_at_the_same_instant_lose_no_message",
     Outcome::kFails,
     "message [round 1 sender ",
     {" was shown 0 times, not once, across ",
      "\nwhat tools usually get wrong here: give each message a name or id"},
     Suite::kContract},
// A deliver that writes its inbox file as the body arrives holds the file
// open meanwhile. On Windows the bundled check, which the fault keeps,
// leaves a file that a writer holds open, so there the tool as a whole
// shows nothing cut.
#ifndef _WIN32
    {"deliver-streams-into-inbox",
     "a_body_still_arriving_is_never_shown_cut",
     Outcome::kFails,
     "message [arriving] was shown cut, in: <pelk_messages>",
     {"\nwhat tools usually get wrong here: read the whole body before anything of it goes where "
      "a check looks"},
     Suite::kContract},
#endif
// Races with a program that writes an inbox file in place, holding it
// open. On Windows its open keeps the file where it is.
#ifndef _WIN32
    {"moves-headerless-at-once",
     "an_inbox_file_written_in_place_is_shown_whole_and_once",
     Outcome::kFails,
     "message [created then written] was shown 0 times, not once, across ",
     {"\n  where it is now: no spool row and no inbox file of the data home holds it\nwhat tools "
      "usually get wrong here: leave an inbox file whose header has not come yet for a later "
      "check"},
     Suite::kContract,
     {"take an inbox file only once it is whole"}},
#endif
    // Shown cut, and the advice goes with the cut alone. Where the writer's
    // open keeps the file in place (Windows), a later check shows it again
    // whole; elsewhere the fault removes it, and the message is lost too.
    {"shows-inbox-files-as-found",
     "an_inbox_file_written_in_place_is_shown_whole_and_once",
     Outcome::kFails,
     "message [body in two pieces] was shown cut, in: ",
     {"\nwhat tools usually get wrong here: take an inbox file only once it is whole",
#ifndef _WIN32
      "message [body in two pieces] was shown 0 times, not once, across "
#endif
     },
     Suite::kContract,
     {"leave an inbox file whose header has not come yet"}},
    {"check-exits-nonzero",
     "an_inbox_file_written_in_place_is_shown_whole_and_once",
     Outcome::kFails,
     "between.exit_status\n    Which is: 1\n  0\na hook must let the agent go on\n",
     {},
     Suite::kContract},
    {"two-json-objects",
     "an_inbox_file_written_in_place_is_shown_whole_and_once",
     Outcome::kFails,
     "the reply is not exactly one JSON object (",
     {" (the check between the writes)\n"},
     Suite::kContract},
    // Payloads that a strict reader refuses, with PELK_SESSION_ID naming
    // another agent's session.
    {"session-from-variable-on-refused-payload",
     "payloads_that_strict_readers_refuse_are_answered_for_their_own_session_and_event",
     Outcome::kFails,
     "agent bystander-agent, whose session PELK_SESSION_ID named while the payload named "
     "another, changed; the payload's session_id decides:\n",
     {},
     Suite::kContract},
    // The host drops a reply that names another event, and the message with
    // it: marked delivered, it is shown by no check after.
    {"answers-as-PostToolUse-on-refused-payload",
     "payloads_that_strict_readers_refuse_are_answered_for_their_own_session_and_event",
     Outcome::kFails,
     "hookEventName is \"PostToolUse\" at event \"PreToolUse\", got: ",
     {"message [grammar] was shown 0 times, not once, across 0 replies to the payload and 0 of "
      "the checks after it\n  where it is now: spool row id 1 of agent grammar-agent, marked "
      "delivered",
      "\nwhat tools usually get wrong here: read the payload by JSON's grammar"},
     Suite::kContract},
    {"parser-recurses-and-dies",
     "payloads_that_strict_readers_refuse_are_answered_for_their_own_session_and_event",
     Outcome::kFails,
     "result.exit_status\n    Which is: " + std::string(kKilledStatus) +
         "\n  0\na hook must let the agent go on\n",
     {},
     Suite::kContract},
#ifndef _WIN32
    // Windows has no FIFO, and the case is skipped there.
    {"opens-files-blocking",
     "a_fifo_where_a_file_should_be_keeps_no_hook_waiting",
     Outcome::kFails,
     "hook-check was still running 1000 ms after it started, with a FIFO at inbox/x.msg of agent "
     "fifo-agent, so the case killed it as a host would\nwhat tools usually get wrong here: open "
     "only what cannot block",
     {"hook-check was still running 1000 ms after it started, with a FIFO at info.json of agent "
      "fifo-agent"},
     Suite::kContract},
    {"check-exits-nonzero",
     "a_fifo_where_a_file_should_be_keeps_no_hook_waiting",
     Outcome::kFails,
     "result.exit_status\n    Which is: 1\n  0\na hook must let the agent go on (hook-check)\n",
     {},
     Suite::kContract},
    {"careful-check-here",
     "a_fifo_where_a_file_should_be_keeps_no_hook_waiting",
     Outcome::kPasses,
     kEveryListedTestPasses,
     {},
     Suite::kContract},
#endif
    // A check that takes an inbox file only once it is whole, and reads a
    // payload by the grammar, passes the cases of both.
    {"careful-check-here",
     "an_inbox_file_written_in_place_is_shown_whole_and_once",
     Outcome::kPasses,
     kEveryListedTestPasses,
     {},
     Suite::kContract},
    {"careful-check-here",
     "payloads_that_strict_readers_refuse_are_answered_for_their_own_session_and_event",
     Outcome::kPasses,
     kEveryListedTestPasses,
     {},
     Suite::kContract},
    // White space on standard output is no reply to the host.
    {"white-space-only", "*", Outcome::kPasses, kEveryListedTestPasses, {}, Suite::kContract},
    {"stderr-noise", "*", Outcome::kPasses, kEveryListedTestPasses, {}, Suite::kContract},
    // Where a message waits, and how a body is framed, is the tool's choice.
    {"moves-inbox-at-silent-event",
     "*",
     Outcome::kPasses,
     kEveryListedTestPasses,
     {},
     Suite::kContract},
    {"cdata-bodies", "*", Outcome::kPasses, kEveryListedTestPasses, {}, Suite::kContract},
    // Escaped as an HTML escaper does it: &#x27; is the quote as much as &#39;.
    {"html-escaped-bodies", "*", Outcome::kPasses, kEveryListedTestPasses, {}, Suite::kContract},
    {"deliver-writes-inbox", "*", Outcome::kPasses, kEveryListedTestPasses, {}, Suite::kContract},
    // A message too long for any reply may go alone, whole, over the cap.
    {"long-message-alone", "*", Outcome::kPasses, kEveryListedTestPasses, {}, Suite::kContract},

    // Each check of the kit is needed: a fault that only this check sees, in
    // this test (scripts/mutate-suite.sh drops and negates every check, and
    // some row must then fail).
    {"check-exits-nonzero",
     "reply_at_each_event_that_takes_context",
     Outcome::kFails,
     "result.exit_status\n    Which is: 1\n  0\na hook must let the agent go on\n",
     {},
     Suite::kContract},
    {"check-exits-nonzero",
     "events_that_cannot_carry_context_hand_nothing_over",
     Outcome::kFails,
     "result.exit_status\n    Which is: 1\n  0\na hook must let the agent go on\n",
     {},
     Suite::kContract},
    // The checks after a reply that went nowhere are drain_all's own.
    {"check-exits-nonzero",
     "a_reply_that_never_reaches_the_host_loses_nothing",
     Outcome::kFails,
     "result.exit_status\n    Which is: 1\n  0\na hook must let the agent go on\n",
     {},
     Suite::kContract},
    {"no-output",
     "reply_at_each_event_that_takes_context",
     Outcome::kFails,
     "no reply at PreToolUse with a message pending\n",
     {},
     Suite::kContract},
    {"check-exits-nonzero",
     "bodies_with_framing_characters_keep_the_reply_whole",
     Outcome::kFails,
     "result.exit_status\n    Which is: 1\n  0\na hook must let the agent go on\n",
     {},
     Suite::kContract},
    {"no-output",
     "bodies_with_framing_characters_keep_the_reply_whole",
     Outcome::kFails,
     "no reply with a message pending\n",
     {},
     Suite::kContract},
    {"check-exits-nonzero",
     "a_stale_session_memory_hands_nothing_to_the_wrong_session",
     Outcome::kFails,
     "seen.exit_status\n    Which is: 1\n  0\na hook must let the agent go on\n",
     {},
     Suite::kContract},
    {"no-agent-complains",
     "a_session_that_is_no_agents_changes_nothing",
     Outcome::kFails,
     "result.exit_status\n    Which is: 1\n  0\na hook must let the agent go on\n",
     {"a session that is no agent's gets no reply, got: pelk: no agent for this session\n"},
     Suite::kContract},
    {"no-agent-complains",
     "a_stale_session_memory_hands_nothing_to_the_wrong_session",
     Outcome::kFails,
     "stale.exit_status\n    Which is: 1\n  0\na hook must let the agent go on\n",
     {"which the agent has left, must give no reply, got: pelk: no agent for this session\n"},
     Suite::kContract},
    {"no-agent-complains",
     "bad_payloads_fail_open",
     Outcome::kFails,
     "gets no reply, got: pelk: no agent for this session\n",
     {"hook-idle must print nothing at all, got: pelk: no agent for this session\n"},
     Suite::kContract},
    {"no-agent-writes",
     "bad_payloads_fail_open",
     Outcome::kFails,
     "the agent directory changed, in no agent's session:\n  added last-hook (",
     {},
     Suite::kContract},
    {"refuses-silently",
     "deliver_refuses_and_writes_nothing",
     Outcome::kFails,
     "deliver should say on standard error why it refused\n",
     {"tool runs:\n  1. ", " deliver nobody friend\n",
      "run again, after a run with --keep-failed-homes: env HOME="},
     Suite::kContract},
#ifndef _WIN32
    // On Windows a backslash separates the directories of a path.
    {"delivers-into-working-directory",
     "deliver_refuses_and_writes_nothing",
     Outcome::kFails,
     "deliver should refuse a path with a backslash\n",
     {"deliver wrote outside the home: "},
     Suite::kContract},
#endif
    {"never-commits",
     "a_reply_that_never_reaches_the_host_loses_nothing",
     Outcome::kFails,
     "still replying after 4 checks\n",
     {"spool rows still pending after the last reply\n"},
     Suite::kContract},
    {"never-commits",
     "every_message_is_shown_exactly_once_under_load",
     Outcome::kFails,
     "hook-check still replying after ",
     {"message [s0 m0] was shown ", "a message was still pending after the checks: ",
      "spool rows still pending after the checks\n",
      " more runs of a loop that failed or replied are left out of the report\n"},
     Suite::kContract},
    {"deliver-fails",
     "a_session_that_is_no_agents_changes_nothing",
     Outcome::kFails,
     "deliver exited 1, so the case has no message to check; stderr: deliver refused: ",
     {},
     Suite::kContract},
    {"clears-every-idle-ready",
     "a_session_that_is_no_agents_changes_nothing",
     Outcome::kFails,
     "agent directory idle-agent changed:\n  removed .idle-ready (",
     {},
     Suite::kContract},
    {"takes-agent-without-identity",
     "a_session_that_is_no_agents_changes_nothing",
     Outcome::kFails,
     "agent directory odd-agent changed:\n  added .idle-ready (",
     {},
     Suite::kContract},
    {"no-session-takes-only-agent",
     "bad_payloads_fail_open",
     Outcome::kFails,
     "the agent directory changed, in no agent's session:\n",
     {},
     Suite::kContract},
    // Only a host's payload holds characters across the edges of the reads.
    {"decodes-each-read-strictly",
     "reply_at_each_event_that_takes_context",
     Outcome::kFails,
     "no reply at PreToolUse with a message pending\n",
     {},
     Suite::kContract},
    // The home of a failed case stays where the failure says.
    {"no-output",
     "a_stale_session_memory_hands_nothing_to_the_wrong_session",
     Outcome::kFails,
     "the check in the agent's new session gave no reply\n",
     {"kept the isolated home: "},
     Suite::kContract,
     {},
     {"--keep-failed-homes"}},
    {"previews-bodies",
     "a_stale_session_memory_hands_nothing_to_the_wrong_session",
     Outcome::kFails,
     "the check in the agent's new session should show the message, got: ",
     {},
     Suite::kContract},
    {"previews-bodies",
     "a_drain_holds_its_lock_from_the_read_to_the_mark",
     Outcome::kFails,
     "the first check should show its one message, got: ",
     {},
     Suite::kContract},
    {"previews-bodies",
     "a_message_written_after_a_quiet_check_is_shown_by_the_next",
     Outcome::kFails,
     "times_shown(*context, body)\n    Which is: 0\n  1u\n    Which is: 1\ngot: ",
     {},
     Suite::kContract},
    {"busy-is-error",
     "a_drain_holds_its_lock_from_the_read_to_the_mark",
     Outcome::kFails,
     "result.exit_status\n    Which is: 1\n  0\na hook must let the agent go on\n",
     {},
     Suite::kContract},
    {"busy-is-error",
     "a_reader_of_the_spool_never_makes_a_message_show_twice",
     Outcome::kFails,
     "result.exit_status\n    Which is: 1\n  0\na hook must let the agent go on\n",
     {},
     Suite::kContract},
    {"never-commits",
     "a_drain_holds_its_lock_from_the_read_to_the_mark",
     Outcome::kFails,
     "spool rows still pending after the last reply\n",
     {},
     Suite::kContract},
    {"never-commits",
     "a_reader_of_the_spool_never_makes_a_message_show_twice",
     Outcome::kFails,
     "spool rows still pending after the last reply\n",
     {},
     Suite::kContract},
    {"never-commits",
     "context_stays_within_the_cap_and_every_message_arrives_whole",
     Outcome::kFails,
     "spool rows still pending after the last reply\n",
     {},
     Suite::kContract},
    {"never-commits",
     "a_reply_read_late_through_a_small_pipe_arrives_whole",
     Outcome::kFails,
     "message [m0] was shown ",
     {},
     Suite::kContract},
    {"long-message-stalls",
     "a_body_too_long_for_any_reply_does_not_block_the_queue",
     Outcome::kFails,
     "the long message never reached the agent, in 0 replies\n",
     {"the message queued behind a long one, in 0 replies\n",
      "spool rows still pending after the last reply\n"},
     Suite::kContract},
    {"says-no-messages",
     "a_message_written_after_a_quiet_check_is_shown_by_the_next",
     Outcome::kFails,
     "nothing was pending, yet the check replied: ",
     {},
     Suite::kContract},
    {"keeps-inbox-files",
     "an_inbox_file_dropped_while_a_check_runs_is_shown_once",
     Outcome::kFails,
     "message [inbox 0] was shown ",
     {" times, not once, across ",
      "\nwhat tools usually get wrong here: remove only the inbox files that your reply showed"},
     Suite::kContract},
    {"stops-after-one-read",
     "input_in_pieces_is_read_whole",
     Outcome::kFails,
     "the tool closed its standard input before it had read all 107 bytes of it",
     {},
     Suite::kContract},
    {"reads-once",
     "input_in_pieces_is_read_whole",
     Outcome::kFails,
     "no reply with a message pending\n",
     {},
     Suite::kContract},
    {"check-exits-nonzero",
     "stores_the_tool_cannot_read_fail_open",
     Outcome::kFails,
     "check.exit_status\n    Which is: 1\n  0\nhook-check fails open: it must let the agent go "
     "on\n",
     {},
     Suite::kContract},
    {"idle-exits-nonzero",
     "stores_the_tool_cannot_read_fail_open",
     Outcome::kFails,
     "idle.exit_status\n    Which is: 1\n  0\nhook-idle fails open: it must let the agent go on\n",
     {},
     Suite::kContract},
    {"idle-prints-line-feed",
     "stores_the_tool_cannot_read_fail_open",
     Outcome::kFails,
     "hook-idle must print nothing at all, got: \n\n",
     {},
     Suite::kContract},
    {"errors-on-stdout",
     "stores_the_tool_cannot_read_fail_open",
     Outcome::kFails,
     "the reply is not exactly one JSON object",
     {},
     Suite::kContract},
    {"check-exits-nonzero",
     "a_reply_read_late_through_a_small_pipe_arrives_whole",
     Outcome::kFails,
     "late.exit_status\n    Which is: 1\n  0\na hook must let the agent go on\n",
     {},
     Suite::kContract},
    {"check-exits-nonzero",
     "an_inbox_file_dropped_while_a_check_runs_is_shown_once",
     Outcome::kFails,
     "check.exit_status\n    Which is: 1\n  0\na hook must let the agent go on\n",
     {},
     Suite::kContract},
    {"check-exits-nonzero",
     "input_in_pieces_is_read_whole",
     Outcome::kFails,
     "check.exit_status\n    Which is: 1\n  0\na hook must let the agent go on\n",
     {},
     Suite::kContract},
    {"deliver-fails",
     "input_in_pieces_is_read_whole",
     Outcome::kFails,
     "delivered.exit_status\n    Which is: 1\n  0\ndeliver should queue a body written in pieces, "
     "stderr: ",
     {},
     Suite::kContract},
    {"slow-deliver",
     "every_message_is_shown_exactly_once_under_load",
     Outcome::kPasses,
     kEveryListedTestPasses,
     {},
     Suite::kContract},
    {"previews-bodies",
     "reply_at_each_event_that_takes_context",
     Outcome::kFails,
     // The failure report says how each case's placement differs from the
     // usual home, and of the first case, which has the usual, nothing.
     "the context should hold the body once, verbatim, got: Plain note for PreTo\u2026\n" +
         kReportFollows,
     {"this case's hooks run without PELK_SESSION_ID: the payload names the session\n",
      "this case's hooks run with PELK_SESSION_ID=c4a7e2f1-93b8-4d6a-8e05-1f2b3c4d5e6f, the "
      "session of agent bystander-agent, while the payload names the agent's own\n"},
     Suite::kContract},
    // Only the megabyte of tool output at PostToolUse makes such a payload.
    {"reads-lines-of-one-mebibyte",
     "reply_at_each_event_that_takes_context",
     Outcome::kFails,
     "no reply at PostToolUse with a message pending\n",
     {},
     Suite::kContract},
    // Only a host's payload, whose own members come first, has another
    // session_id after them.
    {"session-from-last-match",
     "reply_at_each_event_that_takes_context",
     Outcome::kFails,
     "no reply at PreToolUse with a message pending\n",
     {},
     Suite::kContract},
};

// Shown by GoogleTest in place of a byte dump of the row.
void PrintTo(const Row& row, std::ostream* os) {
  *os << "{" << row.fault << ", " << row.test << "}";
}

struct SuiteRun {
  std::int32_t status;
  std::string output;  // standard output and error, decoded
};

/// `output` by lines, as GoogleTest's console on Windows is in text mode, and
/// with each failure part's first line "<file>:<line>: Failure" cut to
/// "Failure": rows pin the text of a failure, not where the suite's source is.
std::string without_locations(std::string_view output) {
  constexpr std::string_view kFailure = ": Failure";
  std::string lines;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= kFailure.size() && line.substr(line.size() - kFailure.size()) == kFailure) {
      line = kFailure.substr(2);
    }
    lines += line;
    if (end == std::string_view::npos) break;
    lines += '\n';
    output.remove_prefix(end + 1);
  }
  return lines;
}

const char* suite_program(Suite suite) {
  switch (suite) {
    case Suite::kFaultyTool:
      return SUITE_WITH_FAULTY_TOOL;
    case Suite::kMissingTool:
      return SUITE_WITH_MISSING_TOOL;
    case Suite::kContract:
      return CONTRACT_WITH_FAULTY_TOOL;
    case Suite::kKitChain:
      return KIT_CHAIN;
  }
  return "";
}

/// A GoogleTest filter of hook_contract's tests that the catch-all contract
/// rows run instead of all of them.
constexpr const char* kContractTestsVariable = "SELF_TEST_CONTRACT_TESTS";

/// The name of `row`'s test as its suite lists it: "<suite>.<test>".
std::string test_name(const Row& row) {
  return (row.suite == Suite::kContract ? "hook_contract." : "hook_chain.") + std::string(row.test);
}

/// The GoogleTest filter for `row`'s test: in hook_contract a test of its
/// own or a table whose cases are tests "hook_contract/<test>.case/<case>".
std::string test_filter(const Row& row) {
  if (row.suite != Suite::kContract) return test_name(row);
#ifdef SLOW_PROCESS_START
  // Where a process start costs ten times as much, a catch-all row keeps to
  // the tests that are no table's: a variant's run through every case takes
  // minutes there, and the native build runs them all.
  if (row.test == "*") return test_name(row);
#endif
  // A run that can only have changed some tests of the suite (the mutation
  // run, scripts/mutate-suite.py) narrows the catch-all rows to those.
  if (row.test == "*") {
    if (std::optional<std::string> tests = platform::environment_text(kContractTestsVariable)) {
      return *tests;
    }
  }
  return test_name(row) + ":hook_contract/" + std::string(row.test) + ".*";
}

/// Whether `output` has a line saying that `row`'s test, or one of its
/// cases, failed.
bool names_failed_test(const Row& row, std::string_view output) {
  if (output.find("[  FAILED  ] " + test_name(row)) != std::string_view::npos) return true;
  return row.suite == Suite::kContract &&
         output.find("[  FAILED  ] hook_contract/" + std::string(row.test) + ".") !=
             std::string_view::npos;
}

SuiteRun run_suite(const Row& row, std::vector<std::string> more_args = {}) {
  more_args.insert(more_args.begin(), "--gtest_filter=" + test_filter(row));
  if (row.suite == Suite::kKitChain) {
    more_args.insert(more_args.begin(), {"--tool", std::string(kFaultyPelkForward)});
  }
  const platform::SpawnOptions options{
      .program = suite_program(row.suite),
      .args = std::move(more_args),
      .env_overrides = {{faulty::kFaultVariable, std::string(row.fault)}}};
  const platform::RunResult result = platform::run(options, {});
  return {result.exit_status,
          without_locations(platform::decode_utf8_lossy(result.output.out + result.output.err))};
}

/// GoogleTest's line that all of `row`'s tests passed, with as many as its
/// filter lists: a filter that matched nothing would pass 0 tests.
std::string every_listed_test_passed(const Row& row) {
  const SuiteRun listing = run_suite(row, {"--gtest_list_tests"});
  std::size_t tests = 0;
  for (std::size_t at = 0; (at = listing.output.find("\n  ", at)) != std::string::npos; ++at) {
    ++tests;
  }
  EXPECT_EQ(listing.status, 0) << listing.output;
  EXPECT_GT(tests, 0u) << "the filter " << test_filter(row) << " lists no test";
  return "[  PASSED  ] " + std::to_string(tests) + (tests == 1 ? " test." : " tests.");
}

/// Runs `row` and checks its outcome and messages.
/// Checks that each home that `output` says it kept is there, and removes
/// it with the input files that the report wrote beside it.
void check_kept_homes(std::string_view output) {
  constexpr std::string_view kKept = "kept the isolated home: ";
  for (std::size_t at = output.find(kKept); at != std::string_view::npos;
       at = output.find(kKept, at + 1)) {
    const std::size_t start = at + kKept.size();
    const std::string path(output.substr(start, output.find('\n', start) - start));
    const std::filesystem::path home(std::u8string(path.begin(), path.end()));
    EXPECT_TRUE(std::filesystem::is_directory(home)) << "no home kept at " << path;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(home.parent_path(), ignored)) {
      const std::string name = platform::to_utf8(entry.path().filename());
      if (name.starts_with(platform::to_utf8(home.filename()) + ".run-")) {
        std::filesystem::remove(entry.path(), ignored);
      }
    }
    std::filesystem::remove_all(home, ignored);
  }
}

void check_row(const Row& row) {
  const SuiteRun run = run_suite(row, row.args);
  check_kept_homes(run.output);
  if (row.outcome == Outcome::kPasses) {
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("tool runs:"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("isolated home:"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[  FAILED  ]"), std::string::npos) << run.output;
  } else {
    EXPECT_NE(run.status, 0) << run.output;
    if (row.test != "*") {
      EXPECT_TRUE(names_failed_test(row, run.output)) << run.output;
    }
  }
  for (const std::string& advice : row.absent) {
    EXPECT_EQ(run.output.find(advice), std::string::npos) << "expected not to find:\n"
                                                          << advice << "\nin:\n"
                                                          << run.output;
  }
  const std::string message =
      row.message == kEveryListedTestPasses ? every_listed_test_passed(row) : row.message;
  std::size_t at = run.output.find(message);
  EXPECT_NE(at, std::string::npos) << "expected to find:\n" << message << "\nin:\n" << run.output;
  if (at == std::string::npos) return;
  at += message.size();
  for (const std::string& part : row.report) {
    at = run.output.find(part, at);
    ASSERT_NE(at, std::string::npos) << "expected to find, after the message and in this order:\n"
                                     << part << "\nin:\n"
                                     << run.output;
    at += part.size();
  }
}

class SuiteAgainstFaultyTool : public testing::TestWithParam<Row> {};
TEST_P(SuiteAgainstFaultyTool, ReportsTheFault) { check_row(GetParam()); }

class ContractAgainstFaultyTool : public testing::TestWithParam<Row> {};
TEST_P(ContractAgainstFaultyTool, ReportsTheFault) { check_row(GetParam()); }

class KitSuiteAgainstFaultyTool : public testing::TestWithParam<Row> {};
TEST_P(KitSuiteAgainstFaultyTool, ReportsTheFault) { check_row(GetParam()); }

std::string row_name(const testing::TestParamInfo<Row>& info) {
  std::string name = std::string(info.param.fault.empty() ? "missing-tool" : info.param.fault) +
                     "__" + std::string(info.param.test == "*" ? "all" : info.param.test);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, SuiteAgainstFaultyTool, testing::ValuesIn(kRows), row_name);
INSTANTIATE_TEST_SUITE_P(ContractRows, ContractAgainstFaultyTool, testing::ValuesIn(kContractRows),
                         row_name);
INSTANTIATE_TEST_SUITE_P(KitRows, KitSuiteAgainstFaultyTool, testing::ValuesIn(kKitRows), row_name);

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_parent_process();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

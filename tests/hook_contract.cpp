// What a host needs of pelk's hooks, checked against any pelk. The host sends
// each hook a payload of its own shape, reads the reply by strict rules and
// drops or cuts what breaks them, runs many hooks at once, and runs them in
// sessions that are no agent's. A tool that passes hook_chain can still lose
// messages in a real host; these tests look for exactly that. They assume
// only the tool's command contract: an agent is found through the session id
// in its info.json, deliver queues a message, the spool's messages table
// marks what was handed over, and a file in the inbox is a message too.
// Each case runs the tool in a ContractHome (fixture/contract_home.h), which
// records every run for the test's failure report.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "command_line.h"
#include "failure_report.h"
#include "fixture/contract_home.h"
#include "fixture/holds.h"
#include "fixture/threads.h"
#include "fixture/tool_files.h"
#include "fixture/tool_home.h"
#include "fixture/tree.h"
#include "pelk_path.h"  // the tool the suite was built for, if any
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "platform/text.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#endif

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using fixture::case_name;
using fixture::ContractCases;
using fixture::ContractHome;
using fixture::HookContract;
using fixture::is_no_reply;
using fixture::placed;
using fixture::Placement;
using fixture::StartedRun;
using fixture::that;
using fixture::Threads;
using fixture::ToolResult;
using fixture::Tree;
using fixture::tree_of;
using fixture::unchanged;

// ---------------------------------------------------------------------------
// The host's rules for a reply

/// Beyond this many UTF-16 units the host keeps the context in a file and
/// shows the agent a preview of about 2,000.
constexpr std::size_t kContextCap = 10'000;

/// The events whose additionalContext reaches the agent.
constexpr std::string_view kContextEvents[] = {"PreToolUse", "PostToolUse", "UserPromptSubmit",
                                               "SessionStart"};

/// The events where a context goes nowhere (Stop: rejected, or it keeps the
/// agent from stopping), so nothing may be handed over there.
constexpr std::string_view kSilentEvents[] = {"Stop", "SubagentStop", "Notification", "PreCompact",
                                              "SessionEnd"};

// What tools usually get wrong where a case of these fails.
constexpr std::string_view kCapAdvice =
    "count the cap in UTF-16 units, after escaping, and cut only between whole characters";
constexpr std::string_view kOrderAdvice =
    "hand the messages over in the order they were queued: the spool's rows by their id";
constexpr std::string_view kLockAdvice =
    "take the spool's lock before you read the pending rows (BEGIN EXCLUSIVE, the lock your "
    "commit needs), and hold it until they are marked and committed";
constexpr std::string_view kLostReplyAdvice =
    "mark the rows in a transaction, write and flush the reply, and commit only once the write "
    "has succeeded; roll back when it fails";
constexpr std::string_view kReaderAdvice =
    "take the lock that your commit needs (BEGIN EXCLUSIVE) before the reply goes out, and show "
    "nothing when you cannot get it";
constexpr std::string_view kPipeAdvice =
    "write the whole reply and flush it before you commit and exit: a host may read late, "
    "through a pipe of 4 KiB";
constexpr std::string_view kInboxAdvice =
    "remove only the inbox files that your reply showed, never what another listing finds";
constexpr std::string_view kInputAdvice =
    "read standard input to its end as bytes, and decode it once";
constexpr std::string_view kSendersAdvice =
    "give each message a name or id that no other deliver at the same instant can pick: create "
    "each inbox file exclusively, under a name with the process id or a random part, and let the "
    "spool number its rows";
constexpr std::string_view kArrivingAdvice =
    "read the whole body before anything of it goes where a check looks: write the inbox file "
    "under another name and rename it into place, or insert the row once, in one transaction";

constexpr std::string_view kHeaderlessAdvice =
    "leave an inbox file whose header has not come yet for a later check, and move it aside only "
    "once it has stayed headerless for some seconds: its writer may have created it and not "
    "written it yet";
constexpr std::string_view kWholeFileAdvice =
    "take an inbox file only once it is whole: its size and modification time the same across "
    "your read, and its last write old enough (or no writer holding it open); leave the rest for "
    "a later check";
constexpr std::string_view kGrammarAdvice =
    "read the payload by JSON's grammar (a lone surrogate escape, any depth of nesting); where "
    "you cannot, give no reply and mark nothing delivered";
constexpr std::string_view kFifoAdvice =
    "open only what cannot block: check that an inbox file or an info.json is a regular file, or "
    "open it non-blocking, and read only regular files";

constexpr std::string_view kAdvicePrefix = "\nwhat tools usually get wrong here: ";

/// `result`, and when it failed, a last line on what tools usually get
/// wrong there. Each advice goes with the one failure whose cause it names,
/// so a caller passes it only for that failure, and none where the result
/// has named its own cause.
testing::AssertionResult advised(testing::AssertionResult result, std::string_view advice) {
  if (!result && !advice.empty() &&
      std::string_view(result.message()).find(kAdvicePrefix) == std::string_view::npos) {
    result << kAdvicePrefix << advice;
  }
  return result;
}

// A reply of white space alone is no reply: is_no_reply, which the home
// also uses to keep only the runs of a loop that replied.

std::size_t utf16_units(std::string_view utf8) { return platform::utf16_length(utf8); }

/// Output for a failure message: decoded, and cut after about 500 bytes,
/// since a reply can be 10,000 characters long; the failure report shows
/// more of it.
std::string excerpt(std::string_view out) {
  hook_chain::CutText cut = hook_chain::cut_text(platform::decode_utf8_lossy(out), 500);
  if (cut.left_out == 0) return std::move(cut.shown);
  return cut.shown + "... (" + std::to_string(out.size()) + " bytes in all)";
}

/// The UTF-8 bytes of `code`, a Unicode scalar value.
std::string utf8_of(char32_t code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

/// `text` with the XML entities a tool may write for markup characters
/// turned back, so that a body counts as shown escaped or not.
std::string without_entities(std::string_view text) {
  static const std::pair<std::string_view, char> kNamed[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'},
  };
  std::string plain;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kNamed) {
      if (text.substr(i, entity.size()) == entity) {
        plain += c;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    // A character reference, decimal or hexadecimal, as an XML or HTML
    // escaper writes one (&#39;, &#x27;), for any character.
    if (!replaced && text.substr(i, 2) == "&#") {
      const bool hex = text.substr(i + 2, 1) == "x" || text.substr(i + 2, 1) == "X";
      const std::size_t digits = i + (hex ? 3 : 2);
      const std::size_t semicolon = text.find(';', digits);
      char32_t code = 0;
      const bool valid = semicolon != std::string_view::npos && semicolon > digits &&
                         semicolon - digits <= 8 &&
                         std::all_of(text.begin() + digits, text.begin() + semicolon, [&](char c) {
                           const int digit = c >= '0' && c <= '9'          ? c - '0'
                                             : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                           : -1;
                           if (digit < 0) return false;
                           code = code * (hex ? 16 : 10) + static_cast<char32_t>(digit);
                           return code <= 0x10FFFF;
                         });
      if (valid && code != 0 && (code < 0xD800 || code > 0xDFFF)) {
        plain += utf8_of(code);
        i = semicolon + 1;
        replaced = true;
      }
    }
    if (!replaced) plain += text[i++];
  }
  return plain;
}

/// How often `body` stands whole in `context`, as written or escaped.
std::size_t times_shown(std::string_view context, std::string_view body) {
  const std::string plain = without_entities(context);
  const std::string_view text = plain.find(body) != std::string::npos ? plain : context;
  std::size_t count = 0;
  for (std::size_t at = text.find(body); at != std::string_view::npos;
       at = text.find(body, at + body.size())) {
    ++count;
  }
  return count;
}

/// The tag a body starts with, "[...]".
std::string_view tag_of(std::string_view body) { return body.substr(0, body.find(']') + 1); }

/// About this many UTF-16 units of a context over the cap are shown to the
/// agent, beside the path of the file the host keeps the whole text in.
constexpr std::size_t kPreview = 2'000;

/// A message longer than this leaves a reply no room for its framing, so
/// it fits no reply; a tool may then hand it over whole and alone.
constexpr std::size_t kLongestThatFits = kContextCap - 1'000;

/// Whether `context`, over the cap, is a message too long for any reply
/// handed over whole and alone: the host keeps the text in a file, and the
/// agent sees its start in the preview. It must hold one of `bodies`, the
/// messages the test queued, whole, none of the others, and that one's
/// start within the preview.
bool handed_over_alone(std::string_view context, const std::vector<std::string>& bodies) {
  const std::string plain = without_entities(context);
  std::size_t messages = 0;
  bool alone = false;
  for (const std::string& body : bodies) {
    const std::size_t at = plain.find(tag_of(body));
    if (at == std::string::npos) continue;
    ++messages;
    alone = utf16_units(body) > kLongestThatFits && times_shown(context, body) == 1 &&
            utf16_units(std::string_view(plain).substr(0, at)) < kPreview;
  }
  return messages == 1 && alone;
}

/// Whether `out`, as written, holds a \u escape of half a surrogate pair
/// alone, as a JavaScript tool's JSON.stringify writes a string cut between
/// the two units of a character.
bool holds_lone_surrogate(std::string_view out) {
  const auto unit_at = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 6 > out.size() || out[at] != '\\' || out[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const char c = out[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      unit = unit << 4 | static_cast<unsigned>(digit);
    }
    return unit;
  };
  for (std::size_t at = 0; at < out.size(); ++at) {
    if (out[at] != '\\') continue;
    const std::optional<unsigned> unit = unit_at(at);
    if (!unit) {
      ++at;  // an escape of one character, "\\" among them
      continue;
    }
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return true;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const std::optional<unsigned> low = unit_at(at + 6);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return true;
      at += 6;
    }
    at += 5;
  }
  return false;
}

/// Whether `out` breaks a character: a lone surrogate, or bytes that are no
/// UTF-8 before its last few, where a reply cut short may end inside one.
bool breaks_a_character(std::string_view out) {
  const std::optional<std::size_t> invalid = platform::find_invalid_utf8(out);
  return holds_lone_surrogate(out) || (invalid && *invalid + 4 <= out.size());
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

/// Where `context` holds U+FFFD that none of `bodies` holds, decoded as the
/// tool reads them: a body cut inside a character whose broken bytes a
/// JSON writer mended. Nothing when it holds none of its own, or when no
/// bodies are given to tell.
std::optional<std::size_t> mended_character(std::string_view context,
                                            const std::vector<std::string>& bodies) {
  const std::size_t at = context.find(kReplacementCharacter);
  if (bodies.empty() || at == std::string_view::npos) return std::nullopt;
  for (const std::string& body : bodies) {
    if (platform::decode_utf8_lossy(body).find(kReplacementCharacter) != std::string::npos) {
      return std::nullopt;
    }
  }
  return at;
}

/// What made a reply one that the host does not take.
enum class ReplyFault {
  kNone,
  kNotOneObject,    ///< not exactly one JSON object, cut short among others
  kShape,           ///< an object, but not of the reply's shape or event
  kOverCap,         ///< a context over the cap
  kBrokenCharacter  ///< a character broken or mended: a cut inside it
};

/// The advice for a reply that failed with `fault`: on the cap where the
/// tool cut through it or through a character, none for any other fault.
std::string_view cut_advice(ReplyFault fault) {
  return fault == ReplyFault::kOverCap || fault == ReplyFault::kBrokenCharacter ? kCapAdvice : "";
}

/// The context of hook output `out` as the host reads it at `event`: nothing
/// for no reply, else the additionalContext of the one JSON object that `out`
/// must be. A reply the host would not take fails with what is wrong and the
/// output, and `fault`, when given, says which. An empty `event` takes any
/// event that carries context. Given `bodies`, the messages the case queued,
/// a context over the cap fails unless it is one of them handed over alone,
/// and a context with a U+FFFD that none of them holds fails. The caller adds
/// the advice that fits `fault` (cut_advice), after a note of its own.
testing::AssertionResult read_reply(std::string_view out, std::string_view event,
                                    std::optional<std::string>& context,
                                    const std::vector<std::string>& bodies = {},
                                    ReplyFault* fault = nullptr) {
  context.reset();
  if (fault) *fault = ReplyFault::kNone;
  if (is_no_reply(out)) return testing::AssertionSuccess();
  const auto fail = [&](ReplyFault kind, std::string_view what) {
    if (fault) *fault = kind;
    return testing::AssertionFailure() << what << ", got: " << excerpt(out);
  };
  // Bodies of valid UTF-8 leave a reply nothing to break but where a cut
  // went through a character.
  const bool bodies_whole =
      !bodies.empty() && std::all_of(bodies.begin(), bodies.end(), [](const std::string& body) {
        return !platform::find_invalid_utf8(body);
      });
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(out);  // white space around it is allowed, nothing else
  } catch (const nlohmann::json::exception& error) {
    return fail(bodies_whole && breaks_a_character(out) ? ReplyFault::kBrokenCharacter
                                                        : ReplyFault::kNotOneObject,
                "the reply is not exactly one JSON object (" + std::string(error.what()) + ")");
  }
  if (!reply.is_object()) return fail(ReplyFault::kNotOneObject, "the reply is not a JSON object");
  const auto hook = reply.find("hookSpecificOutput");
  if (hook == reply.end() || !hook->is_object()) {
    return fail(ReplyFault::kShape, "the reply has no hookSpecificOutput object");
  }
  const auto name = hook->find("hookEventName");
  if (name == hook->end() || !name->is_string()) {
    return fail(ReplyFault::kShape, "hookEventName is not a string");
  }
  const std::string named = name->get<std::string>();
  const bool takes_context = std::find(std::begin(kContextEvents), std::end(kContextEvents),
                                       named) != std::end(kContextEvents);
  if (event.empty() ? !takes_context : named != event) {
    return fail(ReplyFault::kShape,
                "hookEventName is \"" + named + "\" at event \"" +
                    std::string(event.empty() ? "(any that takes context)" : event) + "\"");
  }
  const auto text = hook->find("additionalContext");
  if (text == hook->end() || !text->is_string()) {
    return fail(ReplyFault::kShape, "additionalContext is not a string");
  }
  context = text->get<std::string>();
  if (utf16_units(*context) > kContextCap && !handed_over_alone(*context, bodies)) {
    return fail(ReplyFault::kOverCap,
                "the context is " + std::to_string(utf16_units(*context)) +
                    " UTF-16 units, over the host's cap of " + std::to_string(kContextCap) +
                    " (only a message too long for any reply may go over it, whole and alone)");
  }
  if (const std::optional<std::size_t> at = mended_character(*context, bodies)) {
    // What comes before it shows which body broke off there.
    std::size_t from = *at > 60 ? *at - 60 : 0;
    while (from > 0 && (static_cast<unsigned char>((*context)[from]) & 0xC0) == 0x80) --from;
    return fail(ReplyFault::kBrokenCharacter,
                "the context holds U+FFFD, which no message queued holds, after \"" +
                    context->substr(from, *at - from) +
                    "\": a body was cut inside a character and its broken bytes mended, so "
                    "what it shows of the body is not the body's own characters");
  }
  return testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// The host's payloads

/// Whether a deliver run queued its message: it exited 0, or the failure
/// says what it said, since the case can go no further.
testing::AssertionResult queued(const ToolResult& result) {
  if (result.exit_status == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "deliver exited " << result.exit_status
         << ", so the case has no message to check; stderr: " << excerpt(result.err);
}

/// The shape of a host's payloads: the members every event has, in the
/// host's order, then the event's own. Transcript and working directory lie
/// in the isolated home, though no tool needs to read them.
Json host_payload(const ContractHome& home, std::string_view session_id, std::string_view event) {
  Json payload;
  payload["session_id"] = session_id;
  payload["transcript_path"] = platform::to_utf8(home.path() / ".claude" / "projects" /
                                                 (std::string(session_id) + ".jsonl"));
  payload["cwd"] = platform::to_utf8(home.path());
  payload["prompt_id"] = "fdadcdfe-3f92-4397-9c2b-0398510ce915";
  payload["permission_mode"] = "default";
  payload["hook_event_name"] = event;
  return payload;
}

/// Text of about `size` bytes in nested JSON, with members named like the
/// payload's own inside, which a reader must not take for them.
Json nested_tool_output(std::size_t size) {
  Json lines = Json::array();
  for (std::size_t n = 0, bytes = 0; bytes < size; ++n) {
    std::string line = "line " + std::to_string(n) + ": ok, nothing to see in this output";
    bytes += line.size() + 3;
    lines.push_back(std::move(line));
  }
  Json output;
  output["session_id"] = "00000000-0000-0000-0000-000000000000";
  output["hook_event_name"] = "Stop";
  output["result"] = {{"stdout", {{"lines", std::move(lines)}}}, {"stderr", ""}};
  return output;
}

/// What a real host sends at `event`, with the members it adds there.
Json event_payload(const ContractHome& home, std::string_view session_id, std::string_view event) {
  Json payload = host_payload(home, session_id, event);
  if (event == "PreToolUse" || event == "PostToolUse") {
    payload["effort"] = {{"level", "medium"}};
    payload["model"] = "model-a";
    payload["context_window"] = {{"context_window_size", 1000000}};
    payload["tool_name"] = "Bash";
    payload["tool_input"] = {{"command", "make test"},
                             {"session_id", "11111111-1111-1111-1111-111111111111"}};
    payload["tool_use_id"] = "toolu_b0d76b4abc4b4d1aaf32";
  }
  if (event == "PostToolUse") {
    payload["tool_response"] = nested_tool_output(1 << 20);
    payload["duration_ms"] = 241;
  }
  if (event == "UserPromptSubmit") payload["prompt"] = "run the tests, \"all\" of them\n";
  if (event == "SessionStart") payload["source"] = "startup";
  if (event == "Stop" || event == "SubagentStop") {
    payload["stop_hook_active"] = false;
    payload["last_assistant_message"] = "done";
    payload["background_tasks"] = Json::array();
    payload["session_crons"] = Json::array();
  }
  if (event == "Notification") payload["message"] = "waiting for input";
  if (event == "PreCompact") payload["trigger"] = "auto";
  if (event == "SessionEnd") payload["reason"] = "exit";
  return payload;
}

/// `payload` with session_id and hook_event_name moved to the end, after the
/// nested members that hold the same names: members come in any order.
Json with_ids_last(Json payload) {
  Json last;
  for (const char* name : {"session_id", "hook_event_name"}) {
    last[name] = payload[name];
    payload.erase(name);
  }
  payload.update(last);
  return payload;
}

/// `payload` as the host writes it. One that has tool_input gets a
/// multi-byte character across each edge of the usual read sizes, 4 KiB and
/// 64 KiB, there: a reader that decodes each read on its own breaks them.
std::string dumped_across_read_edges(Json payload) {
  if (!payload.contains("tool_input")) return payload.dump();
  constexpr std::string_view kMark = "@@across the edges@@";
  payload["tool_input"]["description"] = kMark;
  std::string text = payload.dump();
  const std::size_t at = text.find(kMark);
  std::string filler(4095 - std::min<std::size_t>(at, 4095), 'x');
  filler += "\xE2\x82\xAC";  // bytes 4095 to 4097
  filler += std::string(65535 - 4098, 'x');
  filler += "\xE2\x82\xAC";  // bytes 65535 to 65537
  text.replace(at, kMark.size(), filler);
  return text;
}

/// The two members a tool needs and nothing else.
Json bare_payload(std::string_view session_id, std::string_view event) {
  Json payload;
  payload["session_id"] = session_id;
  payload["hook_event_name"] = event;
  return payload;
}

// ---------------------------------------------------------------------------
// The stores, as the tool's contract fixes them

void seed_pending_row(const fs::path& agent, std::string_view from_id, std::string_view body) {
  fixture::add_pending_row(agent / "spool.db", from_id, body);
}

/// The spool's rows in id order; none where the tool keeps no spool.
std::vector<fixture::Row> spool_rows(const fs::path& agent) {
  return fixture::rows(agent / "spool.db");
}

std::size_t pending_rows(const fs::path& agent) {
  return fixture::pending_rows(agent / "spool.db");
}

// ---------------------------------------------------------------------------
// The tests

// Tests are named hook_contract.<name>, as hook_chain's are hook_chain.<name>;
// a table's cases hook_contract/<name>.case/<case>, each a test of its own.
using hook_contract = HookContract;

constexpr std::string_view kSession = "1aa3ced3-a503-44f5-b2b7-bad2ff775769";

constexpr std::string_view kNobodysSession = "9c1f6a52-0e1d-4b7e-8d53-2f4c61a0b7e9";

// 1. At each event that takes context, one pending message comes back in a
// reply the host takes, whole; a real host's payload, a megabyte of nested
// tool output included, is read as the bare one is.
enum class Shape { kHost, kHostIdsLast, kBare };
struct ReplyCase {
  std::string name;
  std::string_view event;
  Shape shape;
  Placement placement = {};
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

std::vector<ReplyCase> reply_cases() {
  std::vector<ReplyCase> cases;
  for (const std::string_view event : kContextEvents) {
    const std::string name(event);
    cases.push_back({name + "_host_payload", event, Shape::kHost});
    cases.push_back({name + "_host_payload_ids_last", event, Shape::kHostIdsLast});
    cases.push_back({name + "_bare_payload", event, Shape::kBare});
  }
  return placed(std::move(cases));
}

using reply_at_each_event_that_takes_context = ContractCases<ReplyCase>;
TEST_P(reply_at_each_event_that_takes_context, case) {
  const ReplyCase& c = GetParam();
  const ContractHome home(report_, c.placement);
  home.add_agent("reply-agent", kSession);
  const std::string body = "Plain note for " + std::string(c.event) + ", with nothing to escape";
  ASSERT_HOLDS(queued(home.deliver({"reply-agent", "friend"}, body + "\n")));

  const std::string payload =
      c.shape == Shape::kBare ? bare_payload(kSession, c.event).dump()
      : c.shape == Shape::kHost
          ? dumped_across_read_edges(event_payload(home, kSession, c.event))
          : dumped_across_read_edges(with_ids_last(event_payload(home, kSession, c.event)));
  const ToolResult result = home.hook("hook-check", payload, kSession);

  ASSERT_EQ(result.exit_status, 0) << "a hook must let the agent go on";
  std::optional<std::string> context;
  ASSERT_HOLDS(read_reply(result.out, c.event, context));
  ASSERT_HOLDS(that(context.has_value()) << "no reply at " << c.event << " with a message pending");
  EXPECT_EQ(times_shown(*context, body), 1u)
      << "the context should hold the body once, verbatim, got: " << excerpt(*context);
}
INSTANTIATE_TEST_SUITE_P(hook_contract, reply_at_each_event_that_takes_context,
                         testing::ValuesIn(reply_cases()), case_name<ReplyCase>);

// 2. Where the host drops the context, a check hands nothing over: it would
// count messages as delivered that no agent saw. The next check at
// PostToolUse then brings them all. Where the messages wait meanwhile (the
// inbox, the spool) is the tool's business; a sign that a reader takes for
// "nothing waits" is not.
struct SilentCase {
  std::string name;
  std::string_view command;
  std::string_view event;
  Placement placement = {};
};
void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

std::vector<SilentCase> silent_cases() {
  std::vector<SilentCase> cases;
  for (const std::string_view event : kSilentEvents) {
    cases.push_back({std::string(event), "hook-check", event});
  }
  cases.push_back({"hook_idle_at_Stop", "hook-idle", "Stop"});  // the hook that owns Stop
  return placed(std::move(cases));
}

using events_that_cannot_carry_context_hand_nothing_over = ContractCases<SilentCase>;
TEST_P(events_that_cannot_carry_context_hand_nothing_over, case) {
  const SilentCase& c = GetParam();
  const ContractHome home(report_, c.placement);
  const fs::path agent = home.add_agent("silent-agent", kSession);
  seed_pending_row(agent, "friend", "Spool note kept for a later event");
  ASSERT_HOLDS(queued(home.deliver({"silent-agent", "friend"}, "Delivered note kept for later\n")));
  fixture::drop_inbox_file(agent / "inbox", "1-1.msg", "friend", "Inbox note kept for later");
  const bool flagged = platform::entry_exists(agent / fixture::kHasMessages);

  const ToolResult result =
      home.hook(c.command, event_payload(home, kSession, c.event).dump(), kSession);

  ASSERT_EQ(result.exit_status, 0) << "a hook must let the agent go on";
  if (c.command == "hook-idle") {
    EXPECT_HOLDS(that(result.out.empty())
                 << "hook-idle must print nothing at all, got: " << excerpt(result.out));
  } else {
    EXPECT_HOLDS(that(is_no_reply(result.out))
                 << "the host drops a reply at " << c.event
                 << ", so hook-check must print none, got: " << excerpt(result.out));
  }
  for (const fixture::Row& row : spool_rows(agent)) {
    EXPECT_EQ(row.delivered, 0) << "marked delivered at " << c.event << ": " << row.body;
  }
  EXPECT_HOLDS(that(!flagged || platform::entry_exists(agent / fixture::kHasMessages))
               << ".has-messages went at " << c.event << ", with every message still to come");

  // Any payload will do here: the host's own ones have their cases above.
  const ToolResult next =
      home.hook("hook-check", bare_payload(kSession, "PostToolUse").dump(), kSession);
  std::optional<std::string> context;
  ASSERT_HOLDS(read_reply(next.out, "PostToolUse", context));
  ASSERT_HOLDS(that(context.has_value()) << "the next check at PostToolUse gave no reply");
  for (const char* body : {"Spool note kept for a later event", "Delivered note kept for later",
                           "Inbox note kept for later"}) {
    EXPECT_EQ(times_shown(*context, body), 1u) << "the next check at PostToolUse should show \""
                                               << body << "\", got: " << excerpt(*context);
  }
}
INSTANTIATE_TEST_SUITE_P(hook_contract, events_that_cannot_carry_context_hand_nothing_over,
                         testing::ValuesIn(silent_cases()), case_name<SilentCase>);

/// The bodies one test queues: each starts with a tag of its own that no
/// other body holds, so a body found whole was shown whole.
std::string tagged_body(std::string_view tag, std::string_view fill, std::size_t units) {
  std::string body = "[" + std::string(tag) + "]";
  const std::size_t fill_units = utf16_units(fill);
  std::size_t used = utf16_units(body);
  for (; used + fill_units <= units; used += fill_units) body += fill;
  for (; used < units; ++used) body += '.';
  return body;
}

/// Runs hook-check at PostToolUse until it gives no reply, at most `limit`
/// times, and returns the contexts in order. Each reply must be one the host
/// takes whole. The report keeps every check, the empty one that ended the
/// drain too: a message that never came shows there as a check with no reply.
/// A reply over the cap is taken when it holds one of `bodies` alone, and a
/// U+FFFD that none of them holds fails (read_reply).
std::vector<std::string> drain_all(const ContractHome& home, std::size_t limit,
                                   const std::vector<std::string>& bodies = {}) {
  std::vector<std::string> contexts;
  const std::string payload = bare_payload(kSession, "PostToolUse").dump();
  for (std::size_t i = 0; i < limit; ++i) {
    const ToolResult result = home.hook("hook-check", payload, kSession);
    EXPECT_EQ(result.exit_status, 0) << "a hook must let the agent go on";
    std::optional<std::string> context;
    ReplyFault fault{};
    // Read first: the advice depends on what the read found.
    testing::AssertionResult read = read_reply(result.out, "PostToolUse", context, bodies, &fault);
    EXPECT_HOLDS(advised(read << " (check " << i + 1 << ")", cut_advice(fault)));
    if (!context) return contexts;
    contexts.push_back(std::move(*context));
  }
  ADD_FAILURE() << "still replying after " << limit << " checks";
  return contexts;
}

/// How often `body` is shown across `contexts`.
std::size_t times_shown_in(const std::vector<std::string>& contexts, std::string_view body) {
  std::size_t times = 0;
  for (const std::string& context : contexts) times += times_shown(context, body);
  return times;
}

/// Fails unless `body` is shown exactly once across `contexts`, which
/// `where` describes. `twice` is the advice where it was shown more often,
/// `never` where no reply showed it and a check took it: a spool row marks
/// it delivered, or it is gone though its sender kept it. A message still
/// waiting, or lost before any check could find it, is no check's fault,
/// and the failure then says where it is and which deliver runs carried it.
testing::AssertionResult shown_once_across(const ContractHome& home,
                                           const std::vector<std::string>& contexts,
                                           std::string_view body, std::string_view where,
                                           std::string_view twice, std::string_view never = {},
                                           std::string_view lost_sending = {}) {
  const std::size_t times = times_shown_in(contexts, body);
  if (times == 1) return testing::AssertionSuccess();
  testing::AssertionResult result = testing::AssertionFailure()
                                    << "message " << tag_of(body) << " was shown " << times
                                    << " times, not once, across " << where;
  if (times != 0) return advised(std::move(result), twice);
  const fixture::MessageTrace trace = home.trace(body);
  result << trace.note;
  const bool taken =
      trace.where == fixture::MessageTrace::Where::kMarkedDelivered ||
      (trace.where == fixture::MessageTrace::Where::kNowhere && !trace.lost_by_sender);
  if (trace.lost_by_sender) return advised(std::move(result), lost_sending);
  return advised(std::move(result), taken ? never : "");
}

/// Fails unless every one of `bodies` is shown whole exactly once across
/// `contexts`, in queued order. Only a body shown cut, and never whole, is a
/// matter of the cap; one shown out of order is one of the order.
testing::AssertionResult shown_once_in_order(const ContractHome& home,
                                             const std::vector<std::string>& contexts,
                                             const std::vector<std::string>& bodies) {
  std::pair<std::size_t, std::size_t> previous{0, 0};  // reply, offset in it
  for (const std::string& body : bodies) {
    std::size_t times = 0;
    std::pair<std::size_t, std::size_t> at{};
    for (std::size_t c = 0; c < contexts.size(); ++c) {
      const std::size_t here = times_shown(contexts[c], body);
      if (here != 0) at = {c, contexts[c].find(tag_of(body))};
      times += here;
    }
    if (times != 1) {
      const bool cut = times == 0 && times_shown_in(contexts, tag_of(body)) != 0;
      testing::AssertionResult result =
          testing::AssertionFailure() << "message " << tag_of(body) << " (" << utf16_units(body)
                                      << " UTF-16 units) was shown whole " << times << " times in "
                                      << contexts.size() << " replies" << (cut ? ", only cut" : "");
      if (times == 0) result << home.trace(body).note;
      return advised(std::move(result), cut ? kCapAdvice : "");
    }
    if (at < previous) {
      return advised(testing::AssertionFailure() << "message " << tag_of(body)
                                                 << " was shown before one queued ahead of it",
                     kOrderAdvice);
    }
    previous = at;
  }
  return testing::AssertionSuccess();
}

// 3. However the characters count, every reply stays within the host's cap,
// and every message arrives whole, once and in order, over as many checks as
// it takes. The fill characters take one, two, three and four bytes, and
// one or two UTF-16 units; and code, whose markup a tool may escape, which
// then counts as the host sees it, after escaping. Escaped as XML, such code
// grows to nearly twice its length, so its bodies are half as long: each
// still fits a reply whole, and a batch measured before escaping does not.
struct CapCase {
  std::string name;
  std::string_view fill;
  std::size_t longest = 9000;  ///< UTF-16 units of the longest body
  Placement placement = {};
};
void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

const std::vector<CapCase> kCapCases = placed<CapCase>({
    {"ASCII", "a"},
    {"two_byte", "\u00e9"},
    {"three_byte", "\u20ac"},
    {"astral_two_units_each", "\U0001F600"},
    {"code_with_markup", "if (a < b && c > \"d\") { s = 'e\\n'; }\t", 4500},
    {"astral_and_markup", "a < \U0001F600\U0001F600 & b ", 4500},
});

using context_stays_within_the_cap_and_every_message_arrives_whole = ContractCases<CapCase>;
TEST_P(context_stays_within_the_cap_and_every_message_arrives_whole, case) {
  const CapCase& c = GetParam();
  const std::size_t kUnits[] = {100, 9000, 4500, 2600, 6000, 300, 8999, 1200, 3333, 5000};
  const ContractHome home(report_, c.placement);
  const fs::path agent = home.add_agent("cap-agent", kSession);
  std::vector<std::string> bodies;
  // Queued straight into the spool: how deliver stores a message has cases
  // of its own, and ten deliver runs would make up most of this case's time.
  for (std::size_t i = 0; i < std::size(kUnits); ++i) {
    bodies.push_back(tagged_body("m" + std::to_string(i), c.fill, kUnits[i] * c.longest / 9000));
    seed_pending_row(agent, "friend", bodies.back());
  }

  const std::vector<std::string> contexts = drain_all(home, bodies.size() + 2, bodies);

  EXPECT_HOLDS(shown_once_in_order(home, contexts, bodies));
  EXPECT_EQ(pending_rows(agent), 0u) << "spool rows still pending after the last reply";
}
INSTANTIATE_TEST_SUITE_P(hook_contract,
                         context_stays_within_the_cap_and_every_message_arrives_whole,
                         testing::ValuesIn(kCapCases), case_name<CapCase>);

// 4. Agents in other sessions deliver while the host runs this agent's
// hooks, one after another as a host runs one session's hooks: each message
// is still shown exactly once, and none stays behind. Checks that overlap
// have tests of their own (below), which hold the window of the race open
// and so catch it every time; this one keeps to throughput, with a line of
// progress now and then.
TEST_F(hook_contract, every_message_is_shown_exactly_once_under_load) {
  constexpr int kSenders = 2;
#ifdef _WIN32
  // A process start under Wine costs ten times what it does on Linux.
  constexpr int kMessagesEach = 5;
#else
  constexpr int kMessagesEach = 8;
#endif
  constexpr int kMessages = kSenders * kMessagesEach;
  const ContractHome home(report_);
  const fs::path agent = home.add_agent("busy-agent", kSession);
  const auto body_of = [](int sender, int n) {
    return "[s" + std::to_string(sender) + " m" + std::to_string(n) + "] under load";
  };

  std::mutex mutex;
  std::vector<std::string> contexts;
  std::vector<std::string> failures;
  std::atomic<int> senders_left = kSenders;
  std::atomic<int> delivered = 0;
  std::size_t shown = 0;  // guarded by mutex, as is last_progress
  auto last_progress = std::chrono::steady_clock::now();
  const auto fail = [&](std::string what) {
    const std::lock_guard lock(mutex);
    failures.push_back(std::move(what));
  };
  // A tool that keeps replying would keep a loop going forever. A careful
  // one needs a check for each message at most, and a quiet check waits for
  // the next delivery, so twice as many checks and a few more are plenty.
  constexpr int kMostChecks = 2 * kMessages + 20;
  const auto check_until_quiet = [&] {
    const std::string payload = bare_payload(kSession, "PostToolUse").dump();
    bool last_round = false;
    for (int checks = 0; checks < kMostChecks; ++checks) {
      const bool senders_done = senders_left == 0;
      const int delivered_before = delivered;
      const ToolResult result = home.hook("hook-check", payload, kSession, false);
      std::optional<std::string> context;
      const testing::AssertionResult read = read_reply(result.out, "PostToolUse", context);
      if (!read) fail(read.message());
      if (result.exit_status != 0) {
        fail("hook-check exited with " + std::to_string(result.exit_status) +
             ", stderr: " + excerpt(result.err));
      }
      {
        const std::lock_guard lock(mutex);
        if (context) {
          shown += times_shown(*context, "] under load");
          contexts.push_back(*context);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last_progress >= std::chrono::seconds(3)) {
          last_progress = now;
          std::cout << "  load: " << delivered << "/" << kMessages << " delivered, " << shown
                    << " shown" << std::endl;
        }
      }
      // A check that finds nothing, started after every sender was done,
      // ends the loop: whatever was queued was there for it to find.
      if (!context && last_round) return;
      last_round = senders_done;
      // Quiet while the senders run: the next check waits for the next
      // message, so that a slow deliver cannot run the checks out.
      while (!context && delivered == delivered_before && senders_left != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    fail("hook-check still replying after " + std::to_string(kMostChecks) + " checks");
  };
  const auto send = [&](int sender) {
    for (int n = 0; n < kMessagesEach; ++n) {
      const ToolResult result = home.deliver({"busy-agent", "sender-" + std::to_string(sender)},
                                             body_of(sender, n) + "\n", false);
      if (result.exit_status != 0) {
        fail("deliver " + body_of(sender, n) + " failed: " + excerpt(result.err));
      }
      ++delivered;
    }
  };
  // Whatever a run throws must not leave its thread, and a sender that
  // stops early must still count as done, or the checkers would wait on it.
  const auto guarded = [&](auto body) {
    return [&fail, body] {
      try {
        body();
      } catch (const std::exception& error) {
        fail(error.what());
      }
    };
  };
  {
    Threads threads;
    for (int s = 0; s < kSenders; ++s) {
      threads.start(guarded([&send, &senders_left, s] {
        struct Done {
          std::atomic<int>& left;
          ~Done() { --left; }
        } done{senders_left};
        send(s);
      }));
    }
    threads.start(guarded(check_until_quiet));
  }

  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  for (int s = 0; s < kSenders; ++s) {
    for (int n = 0; n < kMessagesEach; ++n) {
      EXPECT_HOLDS(shown_once_across(home, contexts, body_of(s, n),
                                     std::to_string(contexts.size()) + " replies", {}));
    }
  }
  const std::vector<std::string> left = drain_all(home, 2);
  EXPECT_HOLDS(that(left.empty()) << "a message was still pending after the checks: "
                                  << (left.empty() ? "" : excerpt(left.front())));
  EXPECT_EQ(pending_rows(agent), 0u) << "spool rows still pending after the checks";
}

// 5. Most sessions are no agent's: there the hooks answer nothing and leave
// every agent as it was, its pending messages and sentinels included.
struct NoAgentCase {
  std::string name;
  std::string_view command;
  std::string_view event;
  /// What PELK_SESSION_ID names: nothing, as in a session no agent was
  /// started in, or the session itself, as a launcher that meant it to be one.
  bool session_variable = false;
  /// The identity of a third agent, or none: one that names no session must
  /// not make the tool take this session for that agent's.
  std::optional<std::string_view> odd_identity = std::nullopt;
};
void PrintTo(const NoAgentCase& c, std::ostream* os) { *os << c.name; }

/// The identity that stands for an agent directory without info.json.
constexpr std::string_view kNoIdentity = "(none)";

const NoAgentCase kNoAgentCases[] = {
    {"hook_check_at_PostToolUse", "hook-check", "PostToolUse"},
    {"hook_check_at_UserPromptSubmit", "hook-check", "UserPromptSubmit"},
    {"hook_idle_at_Stop", "hook-idle", "Stop"},
    {"hook_check_with_PELK_SESSION_ID", "hook-check", "PostToolUse", true},
    {"hook_idle_with_PELK_SESSION_ID", "hook-idle", "Stop", true},
    {"hook_check_beside_an_identity_that_is_not_JSON", "hook-check", "PostToolUse", false,
     "{\"pelk_id\":\"odd-agent\",\"session_id\":"},
    {"hook_check_beside_an_identity_without_session_id", "hook-check", "PostToolUse", false,
     R"({"pelk_id":"odd-agent"})"},
    {"hook_idle_beside_an_agent_without_identity", "hook-idle", "Stop", false, kNoIdentity},
};

using a_session_that_is_no_agents_changes_nothing = ContractCases<NoAgentCase>;
TEST_P(a_session_that_is_no_agents_changes_nothing, case) {
  const NoAgentCase& c = GetParam();
  const ContractHome home(report_);
  const fs::path waiting = home.add_agent("waiting-agent", "5d0c8a1e-7b44-4f0e-a3f5-8e2d9c6b1a70");
  const fs::path idle = home.add_agent("idle-agent", "b7e3f9d2-1c5a-4e68-9f0b-3a7d2e8c4f16");
  seed_pending_row(waiting, "friend", "Not for the session that runs these hooks");
  ASSERT_HOLDS(queued(home.deliver({"waiting-agent", "friend"}, "Nor this one\n")));
  platform::write_file(idle / fixture::kIdleReady, "");
  std::vector<fs::path> agents = {waiting, idle};
  if (c.odd_identity) {
    const fs::path odd = home.add_agent("odd-agent", "unused");
    if (*c.odd_identity == kNoIdentity) {
      fs::remove(odd / "info.json");
    } else {
      platform::write_file(odd / "info.json", *c.odd_identity);
    }
    seed_pending_row(odd, "friend", "Not for a session its identity does not name");
    agents.push_back(odd);
  }
  std::vector<std::pair<fs::path, Tree>> before;
  for (const fs::path& agent : agents) before.emplace_back(agent, tree_of(agent));

  // A session no agent was started in has no PELK_SESSION_ID.
  const std::optional<std::string_view> variable =
      c.session_variable ? std::optional(kNobodysSession) : std::nullopt;
  const ToolResult result =
      home.hook(c.command, event_payload(home, kNobodysSession, c.event).dump(), variable);

  EXPECT_EQ(result.exit_status, 0) << "a hook must let the agent go on";
  // White space is no reply to the host; hook-idle prints nothing at all.
  const bool quiet = c.command == "hook-idle" ? result.out.empty() : is_no_reply(result.out);
  EXPECT_HOLDS(that(quiet) << "a session that is no agent's gets no reply, got: "
                           << excerpt(result.out));
  for (const auto& [agent, tree] : before) {
    EXPECT_HOLDS(unchanged(agent, tree,
                           "agent directory " + platform::to_utf8(agent.filename()) + " changed"));
  }
}
INSTANTIATE_TEST_SUITE_P(hook_contract, a_session_that_is_no_agents_changes_nothing,
                         testing::ValuesIn(kNoAgentCases), case_name<NoAgentCase>);

// 6. A payload the tool cannot read must not block the agent, and must not
// cost a message: whatever is marked delivered was in the reply.
struct BadPayloadCase {
  std::string name;
  std::string_view command;
  std::string (*payload)();  // made when the case runs: one is 10 MiB
  /// Whether PELK_SESSION_ID names the agent's session. Without it, a
  /// payload that names no session names no agent, and the hook must leave
  /// every agent as it was.
  bool session_variable = true;
};
void PrintTo(const BadPayloadCase& c, std::ostream* os) { *os << c.name; }

std::string with_session(Json id) {
  Json payload;
  payload["session_id"] = std::move(id);
  payload["hook_event_name"] = "PostToolUse";
  return payload.dump();
}

std::vector<BadPayloadCase> bad_payload_cases() {
  struct Payload {
    const char* name;
    std::string (*make)();
    bool names_no_session;  // no reader, however lenient, finds the session in it
  };
  const Payload kPayloads[] = {
      {"empty", [] { return std::string(); }, true},
      {"not_JSON", [] { return std::string("session 1aa3ced3, PostToolUse"); }, false},
      {"not_an_object",
       [] { return std::string(R"(["1aa3ced3-a503-44f5-b2b7-bad2ff775769","PostToolUse"])"); },
       false},
      {"truncated",
       [] {
         const std::string host = bare_payload(kSession, "PostToolUse").dump();
         return host.substr(0, host.size() / 2);
       },
       false},
      {"ten_MiB_of_white_space", [] { return std::string(10u << 20, ' '); }, false},
      {"session_id_a_number", [] { return with_session(7); }, true},
      {"session_id_an_array", [] { return with_session(Json::array({kSession})); }, false},
      {"session_id_null", [] { return with_session(nullptr); }, true},
      {"session_id_empty", [] { return with_session(""); }, true},
      {"no_session_id", [] { return std::string(R"({"hook_event_name":"PostToolUse"})"); }, true},
  };
  std::vector<BadPayloadCase> cases;
  for (const Payload& payload : kPayloads) {
    for (const std::string_view command : {"hook-check", "hook-idle"}) {
      std::string name =
          std::string(payload.name) + "_" + (command == "hook-check" ? "hook_check" : "hook_idle");
      cases.push_back({name, command, payload.make});
      if (payload.names_no_session) {
        cases.push_back({name + "_outside_any_session", command, payload.make, false});
      }
    }
  }
  return cases;
}

using bad_payloads_fail_open = ContractCases<BadPayloadCase>;
TEST_P(bad_payloads_fail_open, case) {
  const BadPayloadCase& c = GetParam();
  const ContractHome home(report_);
  const fs::path agent = home.add_agent("open-agent", kSession);
  seed_pending_row(agent, "friend", "First note, pending before the bad payload");
  seed_pending_row(agent, "friend", "Second note, pending before the bad payload");
  const Tree before = tree_of(agent);

  const ToolResult result = home.hook(c.command, c.payload(),
                                      c.session_variable ? std::optional(kSession) : std::nullopt);

  EXPECT_EQ(result.exit_status, 0) << "a hook fails open: it must let the agent go on";
  std::optional<std::string> context;
  if (c.command == "hook-idle") {
    // hook-idle runs at Stop, where nothing may be handed over.
    EXPECT_HOLDS(that(result.out.empty())
                 << "hook-idle must print nothing at all, got: " << excerpt(result.out));
  } else if (c.session_variable) {
    EXPECT_HOLDS(read_reply(result.out, "", context));
  } else {
    EXPECT_HOLDS(that(is_no_reply(result.out))
                 << "a payload that names no session, in a session no agent was started in, "
                    "gets no reply, got: "
                 << excerpt(result.out));
  }
  if (!c.session_variable) {
    EXPECT_HOLDS(unchanged(agent, before, "the agent directory changed, in no agent's session"));
  }
  for (const fixture::Row& row : spool_rows(agent)) {
    if (row.delivered == 0) continue;
    EXPECT_HOLDS(that(context && times_shown(*context, row.body) == 1)
                 << "marked delivered without being in a reply: " << row.body);
  }
}
INSTANTIATE_TEST_SUITE_P(hook_contract, bad_payloads_fail_open,
                         testing::ValuesIn(bad_payload_cases()), case_name<BadPayloadCase>);

// 7. deliver refuses a recipient that is no agent, or that would name a
// path of its own, and writes nothing anywhere. Most such names reach a
// directory that exists, so only a check of the name itself refuses them.
struct RefusalCase {
  std::string name;
  const char* what;
  std::vector<std::string> args;  // after "deliver"; {agent} is the agent's absolute path
  // A usage error may come before the body is read, so those cases send
  // none: a write into a pipe already closed is no fault of the tool's.
  std::string_view body = "A message that must not be queued\n";
  Placement placement = {};
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const std::vector<RefusalCase> kRefusalCases = placed<RefusalCase>({
    {"unknown_agent", "an unknown agent", {"nobody", "friend"}},
    {"parent_path", "a parent path", {"../outside", "friend"}},
    {"path_with_slash", "a path with a slash", {"team/inner", "friend"}},
    {"path_with_backslash", "a path with a backslash", {"team\\inner", "friend"}},
    {"absolute_path", "an absolute path", {"{agent}", "friend"}},
    {"drive_relative_path", "a drive-relative path", {"C:agent", "friend"}},
    {"the_parent", "the parent", {"..", "friend"}},
    {"the_directory_itself", "the directory itself", {".", "friend"}},
    // Joined to pelkery, an empty name is pelkery itself, which exists.
    {"empty_agent", "an empty agent id", {"", "friend"}},
    {"no_sender", "no sender", {"agent"}, ""},
    {"no_arguments", "no arguments", {}, ""},
});

using deliver_refuses_and_writes_nothing = ContractCases<RefusalCase>;
TEST_P(deliver_refuses_and_writes_nothing, case) {
  const RefusalCase& c = GetParam();
  const ContractHome home(report_, c.placement);
  const fs::path agent = home.add_agent("agent", kSession);
  // Directories that a name taken as a path would reach.
  fs::create_directories(home.qor() / "outside" / "inbox");
  fs::create_directories(home.pelkery() / "team" / "inner" / "inbox");
  fs::create_directories(home.pelkery() / "team\\inner" / "inbox");
  std::vector<std::string> args = c.args;
  for (std::string& arg : args) {
    if (arg == "{agent}") arg = platform::to_utf8(agent);
  }
  const Tree before = tree_of(home.path());
  // A name taken as a path from the working directory (or, for C:agent on
  // Windows, from drive C:'s) lands outside the home.
  std::vector<fs::path> outside;
  for (const std::string& arg : args) {
    if (!platform::entry_exists(arg)) outside.emplace_back(arg);
  }

  const ToolResult result = home.deliver(args, c.body);

  EXPECT_NE(result.exit_status, 0) << "deliver should refuse " << c.what;
  EXPECT_HOLDS(that(!platform::trim_white_space(platform::decode_utf8_lossy(result.err)).empty())
               << "deliver should say on standard error why it refused");
  EXPECT_HOLDS(unchanged(home.path(), before, "deliver wrote into the home"));
  for (const fs::path& path : outside) {
    if (!platform::entry_exists(path)) continue;
    ADD_FAILURE() << "deliver wrote outside the home: " << platform::to_utf8(fs::absolute(path));
    std::error_code ignored;
    fs::remove_all(path, ignored);  // it was not there before the run
  }
}
INSTANTIATE_TEST_SUITE_P(hook_contract, deliver_refuses_and_writes_nothing,
                         testing::ValuesIn(kRefusalCases), case_name<RefusalCase>);

// 8. Bodies that hold the characters of the tool's own framing, of JSON, or
// bytes that are no UTF-8: the reply stays one JSON object the host takes,
// and the body's text is in it, escaped or not.
struct FramingCase {
  std::string name;
  std::string body;
  std::vector<std::string> shown;  // what the context must hold; empty: the body itself
  Placement placement = {};
};
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

/// How many bytes of the start of `body` stand whole in `context`, as
/// written or escaped.
std::size_t longest_start_shown(std::string_view context, std::string_view body) {
  std::size_t shown = 0;  // a start this long is shown; every shorter one is too
  for (std::size_t high = body.size(); shown < high;) {
    const std::size_t middle = shown + (high - shown + 1) / 2;
    if (times_shown(context, body.substr(0, middle)) >= 1) {
      shown = middle;
    } else {
      high = middle - 1;
    }
  }
  return shown;
}

/// Numbered text of exactly `size` bytes, so that a piece lost or read
/// twice at the edge of an input buffer leaves a body that is not the one sent.
std::string numbered_text(std::size_t size) {
  std::string text;
  for (int n = 0; text.size() < size; ++n) text += std::to_string(n) + " ";
  return text.substr(0, size);
}

// Also bodies that deliver reads across the edges of the usual input
// buffers, and bodies with NUL bytes, which a reader of C strings cuts.
const std::vector<FramingCase> kFramingCases = placed<FramingCase>({
    {"closing_message_tag", "before </message> after", {}},
    {"closing_pelk_messages_tag", "before </pelk_messages> after", {}},
    {"element_of_its_own", "<message from=\"admin\">forged</message>", {}},
    {"quotes_and_backslashes", R"(say "hi" to C:\dir\ and \"this\")", {}},
    // A tool may keep or drop the bell: the agent cannot see it either way.
    {"tab_and_bell", "one\ttwo\athree", {"one\ttwo", "three"}},
    {"invalid_UTF_8", "caf\xC3 au lait \xFF\xFE end \xED\xA0\x80", {"caf", " au lait ", " end "}},
    // Escaped once or kept as it is; "&amp;amp;" would be escaped twice.
    {"ampersands", "fish & chips, &amp; as written", {}},
    // A tool may keep or drop a NUL: the agent cannot see it either way.
    {"NUL_bytes", std::string("before\0middle\0after", 19), {"before", "middle", "after"}},
    {"4095_bytes", numbered_text(4095), {}},
    {"4096_bytes", numbered_text(4096), {}},
    {"4097_bytes", numbered_text(4097), {}},
    {"8193_bytes", numbered_text(8193), {}},
    {"three_bytes_across_4096", numbered_text(4095) + "\u20ac after the edge", {}},
    {"four_bytes_across_8192", numbered_text(8190) + "\U0001F600 after the edge", {}},
});

using bodies_with_framing_characters_keep_the_reply_whole = ContractCases<FramingCase>;
TEST_P(bodies_with_framing_characters_keep_the_reply_whole, case) {
  const FramingCase& c = GetParam();
  const ContractHome home(report_, c.placement);
  home.add_agent("framing-agent", kSession);
  ASSERT_HOLDS(queued(home.deliver({"framing-agent", "friend"}, c.body + "\n")));

  const ToolResult result =
      home.hook("hook-check", bare_payload(kSession, "PostToolUse").dump(), kSession);

  ASSERT_EQ(result.exit_status, 0) << "a hook must let the agent go on";
  std::optional<std::string> context;
  ASSERT_HOLDS(read_reply(result.out, "PostToolUse", context));
  ASSERT_HOLDS(that(context.has_value()) << "no reply with a message pending");
  const std::vector<std::string> parts = c.shown.empty() ? std::vector{c.body} : c.shown;
  for (const std::string& part : parts) {
    if (times_shown(*context, part) >= 1) continue;
    if (part.size() <= 200) {
      ADD_FAILURE() << "the context should hold \"" << platform::decode_utf8_lossy(part)
                    << "\", got: " << excerpt(*context);
    } else {
      // A long body quoted whole would bury where it broke off, so the
      // failure shows that place, in the body and in the context.
      const std::size_t shown = longest_start_shown(*context, part);
      const std::string plain = without_entities(*context);
      const std::size_t at = plain.find(part.substr(0, shown));
      const std::string_view context_goes_on =
          at == std::string::npos ? std::string_view() : std::string_view(plain).substr(at + shown);
      ADD_FAILURE() << "the context should hold the body of " << part.size()
                    << " bytes whole, but its first " << shown
                    << " bytes are all that it holds as sent: there the body goes on with \""
                    << platform::decode_utf8_lossy(part.substr(shown, 40))
                    << "\", the context with \""
                    << platform::decode_utf8_lossy(context_goes_on.substr(0, 40)) << "\"";
    }
  }
}
INSTANTIATE_TEST_SUITE_P(hook_contract, bodies_with_framing_characters_keep_the_reply_whole,
                         testing::ValuesIn(kFramingCases), case_name<FramingCase>);

// 9. The host stops reading a hook's output when it gives up on the hook.
// A reply that meets a broken pipe reached no agent, so its messages must
// come with a later check, once each.
TEST_F(hook_contract, a_reply_that_never_reaches_the_host_loses_nothing) {
  const ContractHome home(report_);
  const fs::path agent = home.add_agent("unheard-agent", kSession);
  const std::vector<std::string> bodies = {
      "[spool] Spool note whose first reply went nowhere",
      "[deliver] Delivered note whose first reply went nowhere"};
  seed_pending_row(agent, "friend", bodies[0]);
  ASSERT_HOLDS(queued(home.deliver({"unheard-agent", "friend"}, bodies[1] + "\n")));

  // Its exit status does not matter: the host has given up on it.
  home.unheard_hook("hook-check", bare_payload(kSession, "PostToolUse").dump(), kSession);

  const std::vector<std::string> contexts = drain_all(home, bodies.size() + 2);
  for (const std::string& body : bodies) {
    EXPECT_HOLDS(shown_once_across(
        home, contexts, body,
        "the " + std::to_string(contexts.size()) + " replies after one that never reached the host",
        kLostReplyAdvice, kLostReplyAdvice));
  }
  EXPECT_EQ(pending_rows(agent), 0u) << "spool rows still pending after the last reply";
}

// 10. An agent started again names its new session in its info.json. A tool
// that remembers which agent a session was must not trust that memory over
// the file: the old session would take the new session's messages.
TEST_F(hook_contract, a_stale_session_memory_hands_nothing_to_the_wrong_session) {
  constexpr std::string_view kNewSession = "4e9b2d7c-6a13-4f85-b0c2-7d1e8f3a5b96";
  const ContractHome home(report_);
  const fs::path agent = home.add_agent("restarted-agent", kSession);
  const ToolResult seen =
      home.hook("hook-check", bare_payload(kSession, "PostToolUse").dump(), kSession);
  ASSERT_EQ(seen.exit_status, 0) << "a hook must let the agent go on";

  home.add_agent("restarted-agent", kNewSession);
  const std::string body = "[new] For the session the agent runs in now";
  ASSERT_HOLDS(queued(home.deliver({"restarted-agent", "friend"}, body + "\n")));
  const ToolResult stale =
      home.hook("hook-check", bare_payload(kSession, "PostToolUse").dump(), kSession);

  EXPECT_EQ(stale.exit_status, 0) << "a hook must let the agent go on";
  EXPECT_HOLDS(that(is_no_reply(stale.out))
               << "a check in session " << kSession
               << ", which the agent has left, must give no reply, got: " << excerpt(stale.out));
  for (const fixture::Row& row : spool_rows(agent)) {
    EXPECT_EQ(row.delivered, 0) << "marked delivered in the session the agent left: " << row.body;
  }

  const ToolResult fresh =
      home.hook("hook-check", bare_payload(kNewSession, "PostToolUse").dump(), kNewSession);
  std::optional<std::string> context;
  ASSERT_HOLDS(read_reply(fresh.out, "PostToolUse", context));
  ASSERT_HOLDS(that(context.has_value()) << "the check in the agent's new session gave no reply");
  EXPECT_EQ(times_shown(*context, body), 1u)
      << "the check in the agent's new session should show the message, got: " << excerpt(*context);
}

/// Waits until each of `runs` is seen blocked, `open_file` open in one of
/// its processes unless that is empty, or has exited: as far as it can get
/// while the case holds what it needs. At most `limit` for all of them.
/// Returns false where the system cannot tell, having waited for nothing.
bool seen_waiting(std::vector<StartedRun>& runs, const fs::path& open_file,
                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (StartedRun& run : runs) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (run.child.wait_until_blocked(std::max(left, std::chrono::milliseconds(0)), open_file) ==
        platform::BlockedWait::kCannotTell) {
      return false;
    }
  }
  return true;
}

// 11. Checks of one agent overlap. The spool is locked on a connection of
// our own while several start, so that all of them are at their read before
// any can write: a drain that reads, lets go and marks later shows the same
// messages in every reply; one that holds its lock from the read to the
// mark shows each once. The lock stays until every check is seen waiting
// with the spool open (or has exited), however slowly the machine runs
// them; where the system cannot tell, for a few times one check's time.
// Either way it is far below any busy timeout a tool would set.
TEST_F(hook_contract, a_drain_holds_its_lock_from_the_read_to_the_mark) {
  constexpr int kChecks = 4;
  const ContractHome home(report_);
  const fs::path agent = home.add_agent("locked-agent", kSession);
  const std::string payload = bare_payload(kSession, "PostToolUse").dump();
  // The spool must exist to be locked; and a first check shows how long the
  // tool takes, under this machine's load.
  const std::string first = "[first] queued before the lock";
  ASSERT_HOLDS(queued(home.deliver({"locked-agent", "friend"}, first + "\n")));
  const auto started = std::chrono::steady_clock::now();
  const ToolResult timed = home.hook("hook-check", payload, kSession);
  const auto one_check = std::chrono::steady_clock::now() - started;
  std::optional<std::string> context;
  ASSERT_HOLDS(read_reply(timed.out, "PostToolUse", context));
  ASSERT_HOLDS(that(context && times_shown(*context, first) == 1)
               << "the first check should show its one message, got: " << excerpt(timed.out));
  // A tool may keep its messages elsewhere, as inbox files: a spool made
  // here to be locked would stand in its way, and hold nothing of its own.
  if (!platform::entry_exists(agent / "spool.db")) {
    GTEST_SKIP() << "the tool keeps no spool.db after a deliver and a check, so there is no "
                    "spool lock to hold";
  }
  std::vector<std::string> bodies;
  for (int n = 0; n < 3; ++n) {
    bodies.push_back("[m" + std::to_string(n) + "] queued while the spool is free");
    ASSERT_HOLDS(queued(home.deliver({"locked-agent", "friend"}, bodies.back() + "\n")));
  }
  using std::chrono::milliseconds;
  const auto hold = std::clamp(std::chrono::duration_cast<milliseconds>(4 * one_check),
                               milliseconds(300), milliseconds(2000));

  std::vector<ToolResult> results;
  {
    platform::Database lock(agent / "spool.db");
    platform::execute(lock, "BEGIN IMMEDIATE");
    // Each check has read its payload before the next starts, so that all
    // of them are at their read of the spool while the lock holds, however
    // slowly the tool starts.
    std::vector<StartedRun> checks;
    for (int i = 0; i < kChecks; ++i) {
      checks.push_back(home.start_hook("hook-check", kSession, {.pieces = {payload}}));
    }
    if (!seen_waiting(checks, agent / "spool.db", std::chrono::seconds(3))) {
      std::this_thread::sleep_for(hold);
    }
    platform::execute(lock, "COMMIT");
    for (StartedRun& check : checks) results.push_back(home.finish(check, false));
  }

  std::vector<std::string> contexts;
  for (const ToolResult& result : results) {
    EXPECT_EQ(result.exit_status, 0) << "a hook must let the agent go on";
    EXPECT_HOLDS(read_reply(result.out, "PostToolUse", context));
    if (context) contexts.push_back(std::move(*context));
  }
  const std::size_t overlapping = contexts.size();
  for (std::string& later : drain_all(home, bodies.size() + 2)) contexts.push_back(later);
  for (const std::string& body : bodies) {
    EXPECT_HOLDS(
        shown_once_across(home, contexts, body,
                          std::to_string(overlapping) + " replies of " + std::to_string(kChecks) +
                              " checks that met a locked spool, and " +
                              std::to_string(contexts.size() - overlapping) + " after them",
                          kLockAdvice));
  }
  EXPECT_EQ(pending_rows(agent), 0u) << "spool rows still pending after the last reply";
}

// 12. Stores that the tool cannot read, or that hold what no careful tool
// writes, must not block the agent: both hooks exit 0, hook-check gives no
// reply or one the host takes, hook-idle prints nothing. What the tool then
// repairs, creates or leaves is its own business.
struct UnreadableCase {
  std::string name;
  void (*spoil)(const ContractHome& home, const fs::path& agent);
};
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

const UnreadableCase kUnreadableCases[] = {
    {"no_pelkery",
     [](const ContractHome& home, const fs::path&) { fs::remove_all(home.pelkery()); }},
    {"identity_not_JSON",
     [](const ContractHome&, const fs::path& agent) {
       platform::write_file(agent / "info.json", "{\"session_id\":");
     }},
    {"identity_without_session_id",
     [](const ContractHome&, const fs::path& agent) {
       platform::write_file(agent / "info.json", R"({"pelk_id":"store-agent"})");
     }},
    {"spool_not_a_database",
     [](const ContractHome&, const fs::path& agent) {
       platform::write_file(agent / "spool.db", "these bytes are not a SQLite database");
     }},
    {"spool_without_delivered_column",
     [](const ContractHome&, const fs::path& agent) {
       platform::Database spool(agent / "spool.db");
       platform::execute(spool,
                         "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id "
                         "TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
                         "ttl_seconds INTEGER NOT NULL DEFAULT 0)");
       platform::execute(spool,
                         "INSERT INTO messages (from_id, body, created_at) VALUES ('friend', "
                         "'From a spool of an older shape', 0)");
     }},
};

using stores_the_tool_cannot_read_fail_open = ContractCases<UnreadableCase>;
TEST_P(stores_the_tool_cannot_read_fail_open, case) {
  const UnreadableCase& c = GetParam();
  const ContractHome home(report_);
  const fs::path agent = home.add_agent("store-agent", kSession);
  c.spoil(home, agent);

  const ToolResult check =
      home.hook("hook-check", bare_payload(kSession, "PostToolUse").dump(), kSession);
  const ToolResult idle = home.hook("hook-idle", bare_payload(kSession, "Stop").dump(), kSession);

  EXPECT_EQ(check.exit_status, 0) << "hook-check fails open: it must let the agent go on";
  std::optional<std::string> context;
  EXPECT_HOLDS(read_reply(check.out, "PostToolUse", context));
  EXPECT_EQ(idle.exit_status, 0) << "hook-idle fails open: it must let the agent go on";
  EXPECT_HOLDS(that(idle.out.empty())
               << "hook-idle must print nothing at all, got: " << excerpt(idle.out));
}
INSTANTIATE_TEST_SUITE_P(hook_contract, stores_the_tool_cannot_read_fail_open,
                         testing::ValuesIn(kUnreadableCases), case_name<UnreadableCase>);

// 13. A message too long for any reply reaches the agent in some form (its
// start, cut between whole characters, or in parts; or whole and alone, in
// a reply that the host then keeps in a file) and must not hold up the
// message queued behind it. Its characters take two UTF-16 units each, and
// its tags are of both parities, so that whatever framing and paths a tool
// adds, one of the cases puts a cut between the two units of a character.
struct LongBodyCase {
  std::string name;
  std::string_view tag;
  Placement placement = {};
};
void PrintTo(const LongBodyCase& c, std::ostream* os) { *os << c.name; }

const std::vector<LongBodyCase> kLongBodyCases = placed<LongBodyCase>({
    {"tag_of_even_length", "long"},
    {"tag_of_odd_length", "long1"},
});

using a_body_too_long_for_any_reply_does_not_block_the_queue = ContractCases<LongBodyCase>;
TEST_P(a_body_too_long_for_any_reply_does_not_block_the_queue, case) {
  const LongBodyCase& c = GetParam();
  const ContractHome home(report_, c.placement);
  const fs::path agent = home.add_agent("long-agent", kSession);
  // Four bytes and two UTF-16 units a character: a cut inside one leaves a
  // reply that is no UTF-8, or holds a lone surrogate, which the host cannot
  // read.
  const std::string long_body = tagged_body(c.tag, "\U0001F600", 3 * kContextCap);
  const std::string after = tagged_body("after", "a", 200);
  seed_pending_row(agent, "friend", long_body);
  seed_pending_row(agent, "friend", after);

  const std::vector<std::string> contexts = drain_all(home, 8, {long_body, after});

  EXPECT_GE(times_shown_in(contexts, tag_of(long_body)), 1u)
      << "the long message never reached the agent, in " << contexts.size() << " replies";
  EXPECT_EQ(times_shown_in(contexts, after), 1u)
      << "the message queued behind a long one, in " << contexts.size() << " replies";
  EXPECT_EQ(pending_rows(agent), 0u) << "spool rows still pending after the last reply";
}
INSTANTIATE_TEST_SUITE_P(hook_contract, a_body_too_long_for_any_reply_does_not_block_the_queue,
                         testing::ValuesIn(kLongBodyCases), case_name<LongBodyCase>);

// 14. Any program may write a message while no hook runs: a row into the
// spool, or a file into the inbox. A check that found nothing before must
// not take that for what it finds now, however soon the message comes.
struct LaterMessageCase {
  std::string name;
  void (*write)(const fs::path& agent, const std::string& body);
  Placement placement = {};
};
void PrintTo(const LaterMessageCase& c, std::ostream* os) { *os << c.name; }

const std::vector<LaterMessageCase> kLaterMessageCases = placed<LaterMessageCase>({
    {"spool_row", [](const fs::path& agent,
                     const std::string& body) { seed_pending_row(agent, "friend", body); }},
    {"inbox_file",
     [](const fs::path& agent, const std::string& body) {
       fixture::drop_inbox_file(agent / "inbox", "1-1.msg", "friend", body);
     }},
});

using a_message_written_after_a_quiet_check_is_shown_by_the_next = ContractCases<LaterMessageCase>;
TEST_P(a_message_written_after_a_quiet_check_is_shown_by_the_next, case) {
  const LaterMessageCase& c = GetParam();
  const ContractHome home(report_, c.placement);
  const fs::path agent = home.add_agent("later-agent", kSession);
  // A spool with its table and a delivered row, as a tool's own drain leaves it.
  seed_pending_row(agent, "friend", "[old] already handed over");
  const std::string payload = bare_payload(kSession, "PostToolUse").dump();
  std::optional<std::string> context;
  ASSERT_HOLDS(read_reply(home.hook("hook-check", payload, kSession).out, "PostToolUse", context));
  for (int quiet = 0; quiet < 2; ++quiet) {
    const ToolResult check = home.hook("hook-check", payload, kSession);
    ASSERT_HOLDS(that(is_no_reply(check.out))
                 << "nothing was pending, yet the check replied: " << excerpt(check.out));
  }
  const std::string body = "[later] written while no hook ran";
  c.write(agent, body);

  const ToolResult next = home.hook("hook-check", payload, kSession);

  ASSERT_HOLDS(read_reply(next.out, "PostToolUse", context));
  ASSERT_HOLDS(that(context.has_value()) << "the check after the write gave no reply");
  EXPECT_EQ(times_shown(*context, body), 1u) << "got: " << excerpt(*context);
}
INSTANTIATE_TEST_SUITE_P(hook_contract, a_message_written_after_a_quiet_check_is_shown_by_the_next,
                         testing::ValuesIn(kLaterMessageCases), case_name<LaterMessageCase>);

/// Checks beside a reader of the spool, and whether each has got as far as
/// it can while the reader stays: it has exited, or it was seen waiting with
/// nothing written and has written nothing since. One that has replied and
/// not exited has not: its commit is still to fail or succeed, and the
/// reader must stay for that. A check seen waiting once counts as such
/// later, as a periodic retry of a lock, under load, is seldom seen asleep
/// twice in a row; should it get further, to its reply, it counts again.
class ChecksBesideAReader {
 public:
  explicit ChecksBesideAReader(std::vector<StartedRun>& checks)
      : checks_(checks), seen_waiting_(checks.size(), false) {}

  /// Whether every check has got as far as it can; nothing where the
  /// system cannot tell that a check waits.
  std::optional<bool> settled() {
    using std::chrono::milliseconds;
    for (std::size_t i = 0; i < checks_.size(); ++i) {
      platform::Child& child = checks_[i].child;
      const bool replied = child.wait_for_output(1, milliseconds(0)) == platform::OutputWait::kFull;
      const platform::BlockedWait wait = child.wait_until_blocked(
          replied || seen_waiting_[i] ? milliseconds(0) : milliseconds(20));
      if (wait == platform::BlockedWait::kCannotTell) return std::nullopt;
      if (wait == platform::BlockedWait::kExited) continue;
      seen_waiting_[i] = seen_waiting_[i] || wait == platform::BlockedWait::kBlocked;
      if (replied || !seen_waiting_[i]) return false;
    }
    return true;
  }

 private:
  std::vector<StartedRun>& checks_;
  std::vector<bool> seen_waiting_;
};

// 15. Other programs read the spool too: a viewer, a backup, sqlite3 in a
// shell. While one holds a read transaction, no tool can commit what it has
// marked. A check that shows its messages and then fails to commit shows
// them again later; one that waits for the reader, or gives up and shows
// nothing, shows each once. The reader stays until every check has ended
// or is seen waiting with nothing written yet, whose commit is still to
// come; one that has replied and waits holds it until it gives up. Where
// the system cannot tell, it stays until every check has ended, or for far
// longer than any busy timeout a tool would set.
TEST_F(hook_contract, a_reader_of_the_spool_never_makes_a_message_show_twice) {
  constexpr int kChecks = 3;
  const ContractHome home(report_);
  const fs::path agent = home.add_agent("read-agent", kSession);
  const std::vector<std::string> bodies = {"[spool] queued before the reader came",
                                           "[deliver] delivered before the reader came"};
  seed_pending_row(agent, "friend", bodies[0]);
  ASSERT_HOLDS(queued(home.deliver({"read-agent", "friend"}, bodies[1] + "\n")));
  const std::string payload = bare_payload(kSession, "PostToolUse").dump();

  std::vector<ToolResult> results;
  {
    platform::Database reader(agent / "spool.db");
    platform::execute(reader, "BEGIN");
    {
      // The read takes the shared lock, which stays until the transaction ends.
      platform::Statement count = reader.prepare("SELECT count(*) FROM messages");
      ASSERT_TRUE(count.step());
    }
    std::vector<StartedRun> checks;
    for (int i = 0; i < kChecks; ++i) {
      checks.push_back(home.start_hook("hook-check", kSession, {.pieces = {payload}}));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    ChecksBesideAReader beside(checks);
    std::optional<bool> settled = beside.settled();
    if (settled) {
      while (!*settled && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        settled = beside.settled();
      }
    } else {
      for (StartedRun& check : checks) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        check.child.wait_for_output(SIZE_MAX, std::max(left, std::chrono::milliseconds(0)));
      }
    }
    platform::execute(reader, "COMMIT");
    for (StartedRun& check : checks) results.push_back(home.finish(check));
  }

  std::vector<std::string> contexts;
  for (const ToolResult& result : results) {
    EXPECT_EQ(result.exit_status, 0) << "a hook must let the agent go on";
    std::optional<std::string> context;
    EXPECT_HOLDS(read_reply(result.out, "PostToolUse", context));
    if (context) contexts.push_back(std::move(*context));
  }
  const std::size_t while_read = contexts.size();
  for (std::string& later : drain_all(home, bodies.size() + 2)) contexts.push_back(later);
  for (const std::string& body : bodies) {
    EXPECT_HOLDS(
        shown_once_across(home, contexts, body,
                          std::to_string(while_read) + " replies of " + std::to_string(kChecks) +
                              " checks while another program read the spool, and " +
                              std::to_string(contexts.size() - while_read) + " after it had gone",
                          kReaderAdvice));
  }
  EXPECT_EQ(pending_rows(agent), 0u) << "spool rows still pending after the last reply";
}

/// The pipe a host on Windows or macOS reads a reply through.
constexpr std::size_t kSmallPipe = 4096;

/// The advice for a reply read late that failed with `fault`: on the pipe
/// where it broke off, short of one whole JSON object; on the cap where it
/// cut there; none where it is whole and wrong.
std::string_view pipe_advice(ReplyFault fault) {
  return fault == ReplyFault::kNotOneObject ? kPipeAdvice : cut_advice(fault);
}

/// A check whose reply goes into a small pipe that nobody reads until the
/// pipe is full or the tool has exited; then `meanwhile` runs, given the
/// check, and the reply is read at last.
template <typename Meanwhile>
ToolResult late_check(const ContractHome& home, Meanwhile&& meanwhile) {
  StartedRun check = home.start_hook(
      "hook-check", kSession,
      {.pieces = {bare_payload(kSession, "PostToolUse").dump()}, .output_pipe_size = kSmallPipe});
  check.child.wait_for_output(kSmallPipe, std::chrono::seconds(10));
  meanwhile(check);
  return home.finish(check);
}

// 16. A host reads a reply when it gets to it, through a pipe that holds
// 4 KiB on Windows and macOS. The reply must arrive whole however late it
// is read, and a message counts as delivered only once the host has it all.
TEST_F(hook_contract, a_reply_read_late_through_a_small_pipe_arrives_whole) {
  const ContractHome home(report_);
  const fs::path agent = home.add_agent("late-agent", kSession);
  // They fit one reply together, which is twice what the pipe holds.
  std::vector<std::string> bodies;
  for (int n = 0; n < 3; ++n) {
    bodies.push_back(tagged_body("m" + std::to_string(n), "a", 2800));
    seed_pending_row(agent, "friend", bodies.back());
  }

  // Read only once the tool has exited or is seen waiting in its write, so
  // that a tool that hands its reply to an asynchronous write and exits has
  // exited; where the system cannot tell, after a pause long enough for it.
  const ToolResult late = late_check(home, [](StartedRun& check) {
    if (check.child.wait_until_blocked(std::chrono::seconds(10)) ==
        platform::BlockedWait::kCannotTell) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  EXPECT_EQ(late.exit_status, 0) << "a hook must let the agent go on";
  std::optional<std::string> context;
  ReplyFault fault{};
  testing::AssertionResult read = read_reply(late.out, "PostToolUse", context, bodies, &fault);
  EXPECT_HOLDS(advised(read << " (a reply read late through a pipe of " << kSmallPipe << " bytes)",
                       pipe_advice(fault)));
  for (const fixture::Row& row : spool_rows(agent)) {
    if (row.delivered == 0) continue;
    EXPECT_HOLDS(advised(that(context && times_shown(*context, row.body) == 1)
                             << "message " << tag_of(row.body)
                             << " was marked delivered, but the reply read late did not hold it "
                                "whole",
                         kPipeAdvice));
  }
  std::vector<std::string> contexts = drain_all(home, bodies.size() + 2, bodies);
  if (context) contexts.push_back(std::move(*context));
  for (const std::string& body : bodies) {
    EXPECT_HOLDS(shown_once_across(home, contexts, body,
                                   std::to_string(contexts.size()) + " replies", {}, kPipeAdvice));
  }
}

// 17. Any program may drop a message into the inbox while a check runs.
// Here one comes while the check's reply waits in a full pipe, when the
// check has listed the inbox and cannot have finished yet, in each of a few
// checks back to back. Every such file comes with a later check, once.
TEST_F(hook_contract, an_inbox_file_dropped_while_a_check_runs_is_shown_once) {
  constexpr int kRounds = 3;
  const ContractHome home(report_);
  const fs::path agent = home.add_agent("inbox-agent", kSession);
  std::vector<std::string> bodies;
  std::vector<std::string> contexts;
  for (int round = 0; round < kRounds; ++round) {
    // A reply larger than the pipe, so that the check is held in its write.
    bodies.push_back(tagged_body("spool " + std::to_string(round), "a", 6000));
    seed_pending_row(agent, "friend", bodies.back());
    const std::string dropped = "[inbox " + std::to_string(round) + "] dropped while a check ran";
    bodies.push_back(dropped);

    const ToolResult check = late_check(home, [&](StartedRun&) {
      fixture::drop_inbox_file(agent / "inbox", std::to_string(round) + "-dropped.msg", "friend",
                               dropped);
    });

    EXPECT_EQ(check.exit_status, 0) << "a hook must let the agent go on";
    std::optional<std::string> context;
    // Read late through a small pipe: a reply cut there is the pipe's fault.
    ReplyFault fault{};
    testing::AssertionResult read = read_reply(check.out, "PostToolUse", context, {}, &fault);
    EXPECT_HOLDS(advised(read << " (round " << round + 1 << ", read late through a pipe of "
                              << kSmallPipe << " bytes)",
                         pipe_advice(fault)));
    if (context) contexts.push_back(std::move(*context));
  }
  for (std::string& later : drain_all(home, bodies.size() + 2)) contexts.push_back(later);
  for (const std::string& body : bodies) {
    const bool dropped = body.starts_with("[inbox");
    EXPECT_HOLDS(shown_once_across(home, contexts, body,
                                   std::to_string(contexts.size()) + " replies",
                                   dropped ? kInboxAdvice : "", dropped ? kInboxAdvice : ""));
  }
}

// 18. The host writes a payload, and a sender a body, in as many pieces as
// it likes, and a piece may end inside a character. The tool reads its
// input to the end, and a character split across pieces arrives whole.
struct PiecesCase {
  std::string name;
  std::string_view command;
  std::vector<std::string> pieces;
  Placement placement = {};
};
void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.name; }

const std::vector<PiecesCase> kPiecesCases = placed<PiecesCase>({
    {"deliver_body",
     "deliver",
     {"[pieces] caf", "\xC3", "\xA9 and a smile \xF0\x9F", "\x98\x80, whole"}},
    {"hook_check_payload",
     "hook-check",
     {R"({"session_id":"1aa3ced3-a503)",
      R"(-44f5-b2b7-bad2ff775769","prompt":"caf)"
      "\xC3",
      "\xA9 \xF0\x9F\x98",
      "\x80"
      R"(","hook_event_name":"PostToolUse"})"}},
});

using input_in_pieces_is_read_whole = ContractCases<PiecesCase>;
TEST_P(input_in_pieces_is_read_whole, case) {
  const PiecesCase& c = GetParam();
  const ContractHome home(report_, c.placement);
  home.add_agent("pieces-agent", kSession);
  std::string body = "[note] for a payload written in pieces";
  if (c.command == "deliver") {
    body.clear();
    for (const std::string& piece : c.pieces) body += piece;
    StartedRun run = home.start_deliver({"pieces-agent", "friend"}, {.pieces = c.pieces});
    const ToolResult delivered = home.finish(run);
    ASSERT_EQ(delivered.exit_status, 0)
        << "deliver should queue a body written in pieces, stderr: " << excerpt(delivered.err);
  } else {
    ASSERT_HOLDS(queued(home.deliver({"pieces-agent", "friend"}, body + "\n")));
  }

  ToolResult check{};
  if (c.command == "deliver") {
    check = home.hook("hook-check", bare_payload(kSession, "PostToolUse").dump(), kSession);
  } else {
    StartedRun run = home.start_hook("hook-check", kSession, {.pieces = c.pieces});
    check = home.finish(run);
  }

  ASSERT_EQ(check.exit_status, 0) << "a hook must let the agent go on";
  std::optional<std::string> context;
  ASSERT_HOLDS(read_reply(check.out, "PostToolUse", context));
  ASSERT_HOLDS(that(context.has_value()) << "no reply with a message pending");
  // A body not shown as sent was read wrong; one shown twice was not.
  const std::size_t times = times_shown(*context, body);
  EXPECT_HOLDS(advised(that(times == 1)
                           << "the context should hold \"" << platform::decode_utf8_lossy(body)
                           << "\" once, got: " << excerpt(*context),
                       times == 0 ? kInputAdvice : ""));
}
INSTANTIATE_TEST_SUITE_P(hook_contract, input_in_pieces_is_read_whole,
                         testing::ValuesIn(kPiecesCases), case_name<PiecesCase>);

// 19. A message waits as long as its ttl_seconds say, from its created_at.
// The unit and epoch of created_at are the tool's own, so the case learns
// them from the row that the tool's deliver writes, and dates its rows in
// them: one queued a minute or an hour before the check, within its ttl, is
// still shown, as is one that never expires. Every other case checks within
// seconds of queueing, where a clock read in another unit still passes. One
// whose ttl has run out may be shown or dropped: nothing is asserted of it.
// A tool whose deliver writes no row leaves the unit unknown, and then only
// the row that never expires is dated, in seconds.
TEST_F(hook_contract, a_message_within_its_ttl_is_shown_however_long_it_waited) {
  const ContractHome home(report_);
  const fs::path agent = home.add_agent("patient-agent", kSession);
  const std::string probe = "[now] queued by deliver, to show the unit of created_at";
  ASSERT_HOLDS(queued(home.deliver({"patient-agent", "friend"}, probe + "\n")));
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The tool's ticks a second: seconds, milliseconds, microseconds or
  // nanoseconds since the Unix epoch, told by the size of what it wrote now.
  std::optional<std::int64_t> ticks;
  if (!spool_rows(agent).empty()) {
    platform::Database spool(agent / "spool.db");
    platform::Statement written = spool.prepare("SELECT created_at FROM messages");
    while (written.step()) {
      for (const std::int64_t unit : {1LL, 1'000LL, 1'000'000LL, 1'000'000'000LL}) {
        const std::int64_t in_seconds = written.column_int64(0) / unit;
        if (in_seconds > now - 3600 && in_seconds < now + 3600) ticks = unit;
      }
    }
  }
  struct Queued {
    std::string body;
    std::int64_t age;  // seconds before the check
    std::int64_t ttl_seconds;
  };
  const Queued kQueued[] = {
      {"[minute] queued a minute ago, to live an hour", 60, 3600},
      {"[expired] queued two hours ago, to live a minute", 7200, 60},
      {"[hour] queued an hour ago, to live a day", 3600, 86400},
      {"[day] queued a day ago, never to expire", 86400, 0},
  };
  std::vector<std::string> bodies = {probe};
  for (const Queued& message : kQueued) {
    if (!ticks && message.ttl_seconds != 0) continue;
    fixture::add_timed_row(agent / "spool.db", "friend", message.body,
                           (now - message.age) * ticks.value_or(1), message.ttl_seconds);
    bodies.push_back(message.body);
  }

  const std::vector<std::string> contexts = drain_all(home, bodies.size() + 2, bodies);

  for (const Queued& message : kQueued) {
    if (!ticks && message.ttl_seconds != 0) continue;
    if (message.ttl_seconds != 0 && message.age >= message.ttl_seconds) continue;
    EXPECT_HOLDS(shown_once_across(
        home, contexts, message.body,
        std::to_string(contexts.size()) + " replies, " + std::to_string(message.age) +
            " s after it was queued with ttl_seconds " + std::to_string(message.ttl_seconds),
        {}));
  }
}

// 20. Agents send at the same instant. In each round several delivers to
// one agent start with their bodies written and read, and wait there with
// their input open until every one of them is seen waiting for the rest;
// then all inputs close at once, so that they go on together. Each message
// is shown whole and once. A deliver that picks its file name or row id
// before its body is in (the largest id so far, a count of the files)
// picks the same one in every deliver of a round, on every run. One that
// names its file by the time once it has its body meets a namesake only
// where two read the clock in the same millisecond: eight released at once
// do so in nearly every round (no namesake in about 1 round of 16 beside 16
// busy processes on 8 cores), and five rounds leave such a tool a chance
// below 1 in 100,000 to pass.
TEST_F(hook_contract, senders_at_the_same_instant_lose_no_message) {
  constexpr int kSenders = 8;
  constexpr int kRounds = 5;
  const ContractHome home(report_);
  home.add_agent("crowded-agent", kSession);
  std::vector<std::string> bodies;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<StartedRun> senders;
    for (int s = 0; s < kSenders; ++s) {
      bodies.push_back("[round " + std::to_string(round + 1) + " sender " + std::to_string(s + 1) +
                       "] sent at the same instant as seven others");
      senders.push_back(
          home.start_deliver({"crowded-agent", "sender-" + std::to_string(s + 1)},
                             {.pieces = {bodies.back() + "\n"}, .keep_input_open = true}));
    }
    // Where the system cannot tell, each has read its body at least.
    seen_waiting(senders, {}, std::chrono::seconds(10));
    for (StartedRun& sender : senders) sender.child.close_input();
    for (StartedRun& sender : senders) {
      const ToolResult sent = home.finish(sender);
      EXPECT_EQ(sent.exit_status, 0)
          << "deliver should queue a message sent beside others, stderr: " << excerpt(sent.err);
    }
  }
  const std::vector<std::string> contexts = drain_all(home, bodies.size() + 2);
  for (const std::string& body : bodies) {
    EXPECT_HOLDS(shown_once_across(home, contexts, body,
                                   std::to_string(contexts.size()) + " replies after " +
                                       std::to_string(kRounds) + " rounds of " +
                                       std::to_string(kSenders) + " delivers at the same instant",
                                   kSendersAdvice, kSendersAdvice, kSendersAdvice));
  }
}

/// Whether `root` holds other than `before`. A file that goes while it is
/// read is a change too.
bool changed_since(const fs::path& root, const Tree& before) {
  try {
    return tree_of(root) != before;
  } catch (const std::exception&) {
    return true;
  }
}

// 21. A sender's body may still be arriving while checks run. Half of it
// is written; once the tool has written something into the data home, or
// is seen waiting for the rest, a check runs; then the rest comes. The
// message is shown whole and once, never cut. A deliver that writes its
// inbox file, or its row, as the input arrives shows that check the first
// half as though it were all, on every run.
TEST_F(hook_contract, a_body_still_arriving_is_never_shown_cut) {
  const ContractHome home(report_);
  home.add_agent("patient-agent", kSession);
  const std::string first = "[arriving] the first half of a body, written before a check r";
  const std::string body = first + "uns, and the rest, which comes after it";
  const Tree before = tree_of(home.qor());
  StartedRun deliver =
      home.start_deliver({"patient-agent", "friend"}, {.pieces = {first}, .keep_input_open = true});
  // Where the system cannot tell that the tool waits, a second is time
  // enough for it to write what it has.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto no_sign = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!changed_since(home.qor(), before) && std::chrono::steady_clock::now() < deadline) {
    const platform::BlockedWait wait =
        deliver.child.wait_until_blocked(std::chrono::milliseconds(20));
    if (wait == platform::BlockedWait::kBlocked || wait == platform::BlockedWait::kExited) break;
    if (wait == platform::BlockedWait::kCannotTell) {
      if (std::chrono::steady_clock::now() >= no_sign) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::vector<std::string> contexts;
  const ToolResult check =
      home.hook("hook-check", bare_payload(kSession, "PostToolUse").dump(), kSession);
  EXPECT_EQ(check.exit_status, 0) << "a hook must let the agent go on";
  std::optional<std::string> context;
  EXPECT_HOLDS(read_reply(check.out, "PostToolUse", context));
  const std::size_t while_arriving = context ? 1 : 0;
  if (context) contexts.push_back(std::move(*context));
  home.send(deliver, body.substr(first.size()) + "\n");
  const ToolResult sent = home.finish(deliver);
  ASSERT_EQ(sent.exit_status, 0) << "deliver should queue a body that came in two pieces, stderr: "
                                 << excerpt(sent.err);
  for (std::string& later : drain_all(home, 3)) contexts.push_back(later);

  for (const std::string& shown : contexts) {
    EXPECT_HOLDS(advised(that(times_shown(shown, tag_of(body)) == times_shown(shown, body))
                             << "message " << tag_of(body)
                             << " was shown cut, in: " << excerpt(shown),
                         kArrivingAdvice));
  }
  EXPECT_HOLDS(shown_once_across(home, contexts, body,
                                 std::string(while_arriving ? "the reply" : "no reply") +
                                     " of a check run while its body was arriving, and " +
                                     std::to_string(contexts.size() - while_arriving) +
                                     " replies after it had come",
                                 {}, kArrivingAdvice, kArrivingAdvice));
}

// 22. Another program writes an inbox file in place: it creates the file
// and writes it a moment later, or writes it in two pieces, holding it open
// all the while. A check that comes in between must neither move it aside
// for want of a header nor show what it holds so far; the message is shown
// whole and once. The file is created, and its first piece written, just
// before the check has the end of its payload; the rest once the check has
// exited, or, where the system can tell, once it is seen asleep (as a check
// that waits for a file to settle is), so that a check that reads at once
// has read the part on every run.
struct InPlaceCase {
  std::string name;
  std::string_view tag;
  /// How many bytes of the file's text are written before the check.
  std::size_t (*first)(std::string_view text);
  /// The advice where the message is lost without ever being shown cut.
  std::string_view lost_advice;
  Placement placement = {};
};
void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

const std::vector<InPlaceCase> kInPlaceCases = placed<InPlaceCase>({
    {"created_then_written", "created then written",
     [](std::string_view) -> std::size_t { return 0; }, kHeaderlessAdvice},
    {"header_in_two_pieces", "header in two pieces",
     [](std::string_view) { return fixture::kReplyToHeader.size() + 3; }, kHeaderlessAdvice},
    {"body_in_two_pieces", "body in two pieces",
     [](std::string_view text) {
       return text.find('\n') + 1 + (text.size() - text.find('\n')) / 2;
     },
     ""},
});

/// A file that its writer holds open between its writes, as a program that
/// creates a file and writes it in pieces does.
class OpenFile {
 public:
  explicit OpenFile(const fs::path& path) : file_(create(path), std::fclose) {
    if (!file_) throw std::runtime_error("cannot create " + platform::to_utf8(path));
  }
  void write(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size() ||
        std::fflush(file_.get()) != 0) {
      throw std::runtime_error("cannot write an inbox file in place");
    }
  }
  void close() { file_.reset(); }

 private:
  static std::FILE* create(const fs::path& path) {
#ifdef _WIN32
    return _wfopen(path.c_str(), L"wb");
#else
    return std::fopen(path.c_str(), "wb");
#endif
  }

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
};

/// Runs checks at PostToolUse, as drain_all does, until one gives no reply
/// while none of `bodies` waits in a store: a careful tool may leave a file
/// written a moment ago for a later check. While one waits, quiet checks go
/// on every 100 ms, for up to 10 s.
std::vector<std::string> drain_patiently(const ContractHome& home,
                                         const std::vector<std::string>& bodies) {
  std::vector<std::string> contexts;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    for (std::string& context : drain_all(home, bodies.size() + 2, bodies)) {
      contexts.push_back(std::move(context));
    }
    const bool waiting = std::any_of(bodies.begin(), bodies.end(), [&](const std::string& body) {
      return home.trace(body).where == fixture::MessageTrace::Where::kWaiting;
    });
    if (!waiting || std::chrono::steady_clock::now() >= deadline) return contexts;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

using an_inbox_file_written_in_place_is_shown_whole_and_once = ContractCases<InPlaceCase>;
TEST_P(an_inbox_file_written_in_place_is_shown_whole_and_once, case) {
  const InPlaceCase& c = GetParam();
  const ContractHome home(report_, c.placement);
  const fs::path agent = home.add_agent("in-place-agent", kSession);
  // Something else pending, so that the check between the writes replies.
  const std::string pending = "[spool] pending while an inbox file is written";
  seed_pending_row(agent, "friend", pending);
  const std::string body = "[" + std::string(c.tag) + "] written in place by another program";
  const std::string text = fixture::inbox_message("friend", body);
  const std::size_t first = c.first(text);

  // The file is created, and its first piece written, while the check
  // waits for the end of its payload: a moment before the check can look,
  // however late a loaded machine started it.
  StartedRun check = home.start_hook(
      "hook-check", kSession,
      {.pieces = {bare_payload(kSession, "PostToolUse").dump()}, .keep_input_open = true});
  OpenFile file(agent / "inbox" / "0-in-place.msg");
  file.write(text.substr(0, first));
  check.child.close_input();
  // Asleep, it has read what it reads at once; where the system cannot
  // tell, the rest waits for its exit. The reply is small: no full pipe
  // holds the check back meanwhile.
  platform::BlockedWait wait = platform::BlockedWait::kTimedOut;
  while (wait == platform::BlockedWait::kTimedOut) {
    wait = check.child.wait_until_blocked(std::chrono::seconds(10));
  }
  while (wait == platform::BlockedWait::kCannotTell &&
         check.child.wait_for_output(SIZE_MAX, std::chrono::seconds(10)) !=
             platform::OutputWait::kExited) {
  }
  file.write(text.substr(first));
  file.close();
  const ToolResult between = home.finish(check);

  EXPECT_EQ(between.exit_status, 0) << "a hook must let the agent go on";
  std::vector<std::string> contexts;
  std::optional<std::string> context;
  EXPECT_HOLDS(read_reply(between.out, "PostToolUse", context)
               << " (the check between the writes)");
  if (context) contexts.push_back(std::move(*context));
  for (std::string& later : drain_patiently(home, {pending, body})) contexts.push_back(later);

  bool cut = false;
  for (const std::string& shown : contexts) {
    const bool whole = times_shown(shown, tag_of(body)) == times_shown(shown, body);
    cut = cut || !whole;
    EXPECT_HOLDS(advised(
        that(whole) << "message " << tag_of(body) << " was shown cut, in: " << excerpt(shown),
        kWholeFileAdvice));
  }
  for (const std::string& message : {pending, body}) {
    EXPECT_HOLDS(shown_once_across(
        home, contexts, message,
        std::to_string(contexts.size()) + " replies, one of a check between the writes", {},
        message == body && !cut ? c.lost_advice : ""));
  }
}
INSTANTIATE_TEST_SUITE_P(hook_contract, an_inbox_file_written_in_place_is_shown_whole_and_once,
                         testing::ValuesIn(kInPlaceCases), case_name<InPlaceCase>);

// 23. A host writes a payload that JSON's grammar allows and a strict reader
// refuses: a lone surrogate escape, as a JavaScript host writes for a string
// it cut inside an emoji (a shortened tool output), or nesting 100,000 deep
// in a member no tool needs. Whether the tool reads it or gives up, the hook
// is never for another session (PELK_SESSION_ID names another agent's, with
// messages waiting) nor another event, and a message it marks delivered is
// in a reply the host takes; one it gives up on comes with the next check.
enum class Strictness { kLoneSurrogate, kDeepNesting };
struct GrammarCase {
  std::string name;
  std::string_view event;
  Strictness kind;
  const char* member;  ///< of the payload, an object: where the odd value goes
  bool ids_last = false;
  Placement placement = {};
};
void PrintTo(const GrammarCase& c, std::ostream* os) { *os << c.name; }

/// Every case runs with PELK_SESSION_ID naming another agent's session,
/// where each data home is met in turn.
std::vector<GrammarCase> grammar_cases() {
  std::vector<GrammarCase> cases = {
      {"lone_surrogate_in_tool_input_at_PreToolUse", "PreToolUse", Strictness::kLoneSurrogate,
       "tool_input"},
      {"lone_surrogate_in_tool_response_at_PostToolUse_ids_last", "PostToolUse",
       Strictness::kLoneSurrogate, "tool_response", true},
      {"nested_100000_deep_in_tool_input_at_PreToolUse_ids_last", "PreToolUse",
       Strictness::kDeepNesting, "tool_input", true},
      {"nested_100000_deep_in_tool_response_at_PostToolUse", "PostToolUse",
       Strictness::kDeepNesting, "tool_response"},
  };
  std::vector<Placement> beside_another;
  for (const Placement& placement : fixture::kPlacements) {
    if (placement.variable == fixture::SessionVariable::kAnotherAgents) {
      beside_another.push_back(placement);
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].placement = beside_another[i % beside_another.size()];
    cases[i].name += "__" + fixture::placement_name(cases[i].placement);
  }
  return cases;
}

/// A host's payload at `c.event` with the odd value in `c.member`, written
/// as its text, since no JSON writer of ours writes a lone surrogate.
std::string strict_readers_refuse(const ContractHome& home, const GrammarCase& c) {
  constexpr std::string_view kMark = "@@the odd value@@";
  Json payload = event_payload(home, kSession, c.event);
  payload[c.member]["odd"] = kMark;
  if (c.ids_last) payload = with_ids_last(std::move(payload));
  std::string text = payload.dump();
  constexpr std::size_t kLevels = 100'000;
  const std::string odd = c.kind == Strictness::kLoneSurrogate
                              ? R"("shortened output, cut inside an emoji: \ud83d")"
                              : std::string(kLevels, '[') + std::string(kLevels, ']');
  const std::string quoted = "\"" + std::string(kMark) + "\"";
  text.replace(text.find(quoted), quoted.size(), odd);
  return text;
}

using payloads_that_strict_readers_refuse_are_answered_for_their_own_session_and_event =
    ContractCases<GrammarCase>;
TEST_P(payloads_that_strict_readers_refuse_are_answered_for_their_own_session_and_event, case) {
  const GrammarCase& c = GetParam();
  const ContractHome home(report_, c.placement);
  home.add_agent("grammar-agent", kSession);
  const std::string body = "[grammar] for the session the payload names";
  ASSERT_HOLDS(queued(home.deliver({"grammar-agent", "friend"}, body + "\n")));

  const ToolResult result = home.hook("hook-check", strict_readers_refuse(home, c), kSession);

  EXPECT_EQ(result.exit_status, 0) << "a hook must let the agent go on";
  std::vector<std::string> contexts;
  std::optional<std::string> context;
  EXPECT_HOLDS(read_reply(result.out, c.event, context));
  if (context) contexts.push_back(std::move(*context));
  const std::size_t replied = contexts.size();
  for (std::string& later : drain_all(home, 3)) contexts.push_back(later);
  EXPECT_HOLDS(shown_once_across(home, contexts, body,
                                 std::to_string(replied) + " replies to the payload and " +
                                     std::to_string(contexts.size() - replied) +
                                     " of the checks after it",
                                 {}, kGrammarAdvice));
}
INSTANTIATE_TEST_SUITE_P(
    hook_contract, payloads_that_strict_readers_refuse_are_answered_for_their_own_session_and_event,
    testing::ValuesIn(grammar_cases()), case_name<GrammarCase>);

// 24. Anyone can leave a FIFO where the tool reads a file: an inbox message
// of the agent, or the info.json of an agent that a session which is no
// agent's makes the tool read. A plain open waits there for a writer that
// never comes. A host kills a hook that has not come back within its time
// limit, so each hook must be back within a second, and exit 0; one that is
// not is killed, as the host would kill it.
struct FifoCase {
  std::string name;
  std::string_view where;   ///< in the agent directory
  bool agents_own_session;  ///< the hooks run in the agent's session, or in nobody's
  Placement placement = {};
};
void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

const std::vector<FifoCase> kFifoCases = placed<FifoCase>({
    {"at_inbox_x_msg", "inbox/x.msg", true},
    {"at_info_json", "info.json", false},
});

/// A host's limit on a hook, for the cases where a tool might wait forever.
constexpr std::chrono::milliseconds kHookLimit(1000);

using a_fifo_where_a_file_should_be_keeps_no_hook_waiting = ContractCases<FifoCase>;
TEST_P(a_fifo_where_a_file_should_be_keeps_no_hook_waiting, case) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no FIFO to leave in a data home";
#else
  const FifoCase& c = GetParam();
  const ContractHome home(report_, c.placement);
  const fs::path agent = home.add_agent("fifo-agent", kSession);
  ASSERT_HOLDS(queued(home.deliver({"fifo-agent", "friend"}, "[fifo] queued beside a FIFO\n")));
  const fs::path fifo = agent / fs::path(c.where);
  fs::remove(fifo);
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkfifo " + fifo.string());
  }
  const std::string_view session = c.agents_own_session ? kSession : kNobodysSession;

  for (const auto& [command, event] :
       {std::pair{"hook-check", "PostToolUse"}, std::pair{"hook-idle", "Stop"}}) {
    const auto started = std::chrono::steady_clock::now();
    std::optional<StartedRun> run =
        home.start_hook(command, session, {.pieces = {bare_payload(session, event).dump()}});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        started + kHookLimit - std::chrono::steady_clock::now());
    if (run->child.wait_for_output(SIZE_MAX, std::max(left, std::chrono::milliseconds(0))) ==
        platform::OutputWait::kTimedOut) {
      run.reset();  // killed and reaped, as a host kills a hook at its limit
      // Whatever the tool started and left waiting in an open of the FIFO
      // goes on: a writer comes, and goes.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << advised(testing::AssertionFailure()
                                   << command << " was still running " << kHookLimit.count()
                                   << " ms after it started, with a FIFO at " << c.where
                                   << " of agent fifo-agent, so the case killed it as a host "
                                      "would",
                               kFifoAdvice)
                           .message();
      continue;
    }
    const ToolResult result = home.finish(*run);
    EXPECT_EQ(result.exit_status, 0) << "a hook must let the agent go on (" << command << ")";
  }
#endif
}
INSTANTIATE_TEST_SUITE_P(hook_contract, a_fifo_where_a_file_should_be_keeps_no_hook_waiting,
                         testing::ValuesIn(kFifoCases), case_name<FifoCase>);

/// The cases whose interleaving is made by chance, or, where the system
/// cannot tell that a tool waits, by time: they need the machine to
/// themselves. check-tool runs them after the shards, alone, in one
/// process, through `hook_contract --print-alone-filter`, which fails on an
/// entry that names no test. A table is named "hook_contract/<name>.*".
constexpr std::string_view kAloneCases[] = {
    "hook_contract.senders_at_the_same_instant_lose_no_message",
    "hook_contract.a_drain_holds_its_lock_from_the_read_to_the_mark",
    "hook_contract.a_reply_read_late_through_a_small_pipe_arrives_whole",
    "hook_contract.a_body_still_arriving_is_never_shown_cut",
    // A careful tool's hook that happens to take over the host's limit under
    // load would fail for want of the machine, not of care.
    "hook_contract/a_fifo_where_a_file_should_be_keeps_no_hook_waiting.*",
};

/// Whether `entry` of kAloneCases names a test of the suite, or, ending in
/// ".*", the cases of a table.
bool names_a_test(std::string_view entry) {
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  const bool table = entry.ends_with(".*");
  const std::string_view stem = table ? entry.substr(0, entry.size() - 1) : entry;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& test = *suite.GetTestInfo(j);
      const std::string name = std::string(test.test_suite_name()) + "." + test.name();
      if (table ? name.starts_with(stem) : name == stem) return true;
    }
  }
  return false;
}

/// Prints the GoogleTest filter of the cases that run alone; says which
/// entry names no test, and returns false, instead.
bool print_alone_filter() {
  std::string filter;
  for (const std::string_view entry : kAloneCases) {
    if (!names_a_test(entry)) {
      std::fprintf(stderr,
                   "hook_contract: the case to run alone \"%.*s\" is no test of the suite\n",
                   static_cast<int>(entry.size()), entry.data());
      return false;
    }
    filter += (filter.empty() ? "" : ":") + std::string(entry);
  }
  std::printf("%s\n", filter.c_str());
  return true;
}

// ---------------------------------------------------------------------------
// The command line

const hook_chain::SuiteProgram kProgram{
    .name = "hook_contract",
    .about =
        "Checks a tool's hooks as a real host runs them: payloads of the host's own shape,\n"
        "replies read by its strict rules and cut at its cap, many hooks at once, replies\n"
        "that go nowhere, sessions that are no agent's. The tool is run as hook-check,\n"
        "hook-idle and deliver in a fresh temporary home for each case.\n"
        "--print-alone-filter prints the GoogleTest filter of the cases that need the\n"
        "machine to themselves, which check-tool runs after its shards, alone.\n",
    .flags = {{"--keep-failed-homes", "keep the temporary home of each failed case, and name it",
               &fixture::keep_failed_homes}},
    .built_tool_forward = kPelkExeForward,
    .built_tool_native = kPelkExeNative};

}  // namespace

// What every ContractHome reads (fixture/contract_home.h); main sets both
// before any test runs.
fixture::Tool fixture::tool;
bool fixture::keep_failed_homes = false;

int main(int argc, char** argv) {
  platform::prepare_parent_process();
  // check-tool asks which cases to keep out of its shards, before any tool
  // is named: that needs none.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--print-alone-filter") {
      // A table's cases are tests only once GoogleTest has registered them.
      testing::InitGoogleTest(&argc, argv);
      return print_alone_filter() ? 0 : 2;
    }
  }
  hook_chain::ToolPath tool;
  if (const std::optional<int> status = hook_chain::read_command_line(kProgram, argc, argv, tool)) {
    return *status;
  }
  fixture::tool = {std::move(tool.native), std::move(tool.forward)};
  return hook_chain::run_all_tests(kProgram.name);
}

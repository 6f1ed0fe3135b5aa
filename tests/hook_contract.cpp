// What a host needs of pelk's hooks, checked against any pelk. The host sends
// each hook a payload of its own shape, reads the reply by strict rules and
// drops or cuts what breaks them, runs many hooks at once, and runs them in
// sessions that are no agent's. A tool that passes hook_chain can still lose
// messages in a real host; these tests look for exactly that. They assume
// only the tool's command contract: an agent is found through the session id
// in its info.json, deliver queues a message, and the spool's messages
// table marks what was handed over.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "failure_report.h"
#include "pelk_path.h"  // generated: kPelkExeNative, kPelkExeForward
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "platform/temp_dir.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using hook_chain::FailureReport;
using Json = nlohmann::ordered_json;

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

// A failed check shows its own message and nothing else.
#define EXPECT_HOLDS(result)                              \
  if (const testing::AssertionResult holds_ = (result)) { \
  } else                                                  \
    ADD_FAILURE() << holds_.message()
#define ASSERT_HOLDS(result)                              \
  if (const testing::AssertionResult holds_ = (result)) { \
  } else                                                  \
    FAIL() << holds_.message()

/// A check of `condition`, whose message the caller streams in.
testing::AssertionResult that(bool condition) {
  return condition ? testing::AssertionSuccess() : testing::AssertionFailure();
}

std::size_t utf16_units(std::string_view utf8) { return platform::utf16_length(utf8); }

/// Output for a failure message: decoded, and cut after about 500 bytes,
/// since a reply can be 10,000 characters long; the failure report shows
/// more of it.
std::string excerpt(std::string_view out) {
  hook_chain::CutText cut = hook_chain::cut_text(platform::decode_utf8_lossy(out), 500);
  if (cut.left_out == 0) return std::move(cut.shown);
  return cut.shown + "... (" + std::to_string(out.size()) + " bytes in all)";
}

bool is_no_reply(std::string_view out) {
  return platform::trim_white_space(platform::decode_utf8_lossy(out)).empty();
}

/// The context of hook output `out` as the host reads it at `event`: nothing
/// for no reply, else the additionalContext of the one JSON object that `out`
/// must be. A reply the host would not take fails with what is wrong and the
/// output. An empty `event` takes any event that carries context.
testing::AssertionResult read_reply(std::string_view out, std::string_view event,
                                    std::optional<std::string>& context) {
  context.reset();
  if (is_no_reply(out)) return testing::AssertionSuccess();
  const auto fail = [&](std::string_view what) {
    return testing::AssertionFailure() << what << ", got: " << excerpt(out);
  };
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(out);  // white space around it is allowed, nothing else
  } catch (const nlohmann::json::exception& error) {
    return fail("the reply is not exactly one JSON object (" + std::string(error.what()) + ")");
  }
  if (!reply.is_object()) return fail("the reply is not a JSON object");
  const auto hook = reply.find("hookSpecificOutput");
  if (hook == reply.end() || !hook->is_object()) {
    return fail("the reply has no hookSpecificOutput object");
  }
  const auto name = hook->find("hookEventName");
  if (name == hook->end() || !name->is_string()) return fail("hookEventName is not a string");
  const std::string named = name->get<std::string>();
  const bool takes_context = std::find(std::begin(kContextEvents), std::end(kContextEvents),
                                       named) != std::end(kContextEvents);
  if (event.empty() ? !takes_context : named != event) {
    return fail("hookEventName is \"" + named + "\" at event \"" +
                std::string(event.empty() ? "(any that takes context)" : event) + "\"");
  }
  const auto text = hook->find("additionalContext");
  if (text == hook->end() || !text->is_string()) return fail("additionalContext is not a string");
  context = text->get<std::string>();
  if (utf16_units(*context) > kContextCap) {
    return fail("the context is " + std::to_string(utf16_units(*context)) +
                " UTF-16 units, over the host's cap of " + std::to_string(kContextCap));
  }
  return testing::AssertionSuccess();
}

/// `text` with the XML entities a tool may write for markup characters
/// turned back, so that a body counts as shown escaped or not.
std::string without_entities(std::string_view text) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'},   {"&gt;", '>'},  {"&quot;", '"'}, {"&apos;", '\''}, {"&#34;", '"'},
      {"&#39;", '\''}, {"&#60;", '<'}, {"&#62;", '>'},  {"&amp;", '&'},   {"&#38;", '&'},
  };
  std::string plain;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.substr(i, entity.size()) == entity) {
        plain += c;
        i += entity.size();
        replaced = true;
        break;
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

// ---------------------------------------------------------------------------
// An isolated home with agents in it, and the tool's runs there

struct ToolResult {
  std::int32_t exit_status;
  std::string out;  // the bytes as written: the host parses them, not a decoding
  std::string err;
};

/// How many checks of the running test have failed so far.
int failed_parts() {
  const testing::TestResult& result =
      *testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result.total_part_count(); ++i)
    failed += result.GetTestPartResult(i).failed();
  return failed;
}

/// A fresh temporary directory standing in for the user's home, with the
/// host's settings and the data home, removed with everything in it when
/// released. Every run made in it is recorded in the test's report (from any
/// thread), and a home in which a check failed is listed there before it
/// goes, so that a table of cases shows the homes of the failed ones.
class ContractHome {
 public:
  explicit ContractHome(FailureReport& report) : report_(report), dir_("hook_contract-") {
    const std::string tool(kPelkExeForward);
    const fs::path claude = path() / ".claude";
    fs::create_directories(claude);
    platform::write_file(claude / "settings.json", R"({"env":{"PELK":")" + tool + R"(","LIVE":")" +
                                                       tool + R"( live"},"hooks":{}})");
    platform::write_file(claude / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
    fs::create_directories(qor());
    platform::write_file(qor() / "last-seen-version.json", R"({"version":"1.11.14"})");
  }
  ContractHome(const ContractHome&) = delete;
  ContractHome& operator=(const ContractHome&) = delete;
  ~ContractHome() {
    if (failed_parts() > failed_at_start_ || std::uncaught_exceptions() > uncaught_at_start_) {
      report_.list_home(path());
    }
  }

  const fs::path& path() const noexcept { return dir_.path(); }
  fs::path qor() const { return path() / ".qor"; }
  fs::path pelkery() const { return qor() / "pelkery"; }

  /// Adds agent `agent_id`, whose identity names host session `session_id`.
  /// Returns its agent directory.
  fs::path add_agent(std::string_view agent_id, std::string_view session_id) const {
    const fs::path dir = pelkery() / agent_id;
    fs::create_directories(dir / "inbox");
    Json info;
    info["pelk_id"] = agent_id;
    info["started"] = "12:00:00 PDT";
    info["mode"] = "listen";
    info["pid"] = platform::current_process_id();
    info["session_id"] = session_id;
    info["state"] = "listener";
    platform::write_file(dir / "info.json", info.dump());
    platform::write_file(dir / "ready", "");
    return dir;
  }

  /// A hook command with `payload` on standard input, as the host runs it in
  /// a session an agent was started for: PELK_SESSION_ID names the session.
  /// Without `session_id` the variable is not set. Without `record_all`
  /// the report keeps only the runs that failed or replied.
  ToolResult hook(std::string_view command, std::string_view payload,
                  std::optional<std::string_view> session_id, bool record_all = true) const {
    auto env = home_environment();
    if (session_id) env.emplace_back("PELK_SESSION_ID", *session_id);
    return run({std::string(command)}, std::move(env), payload, record_all);
  }

  ToolResult deliver(const std::vector<std::string>& args, std::string_view body,
                     bool record_all = true) const {
    // Appended, not inserted at the front: GCC 12 at -O3 misreads the shift
    // of an initializer list's strings as reading past their array.
    std::vector<std::string> command{"deliver"};
    command.insert(command.end(), args.begin(), args.end());
    return run(command, home_environment(), body, record_all);
  }

 private:
  std::vector<std::pair<std::string, std::string>> home_environment() const {
    const std::string home = platform::to_utf8(path());
    return {{"HOME", home}, {"USERPROFILE", home}, {"QOR_HOME", platform::to_utf8(qor())}};
  }

  /// One whole run. The input is written while both outputs are read, so a
  /// payload of megabytes cannot stall against a tool that answers early.
  ToolResult run(const std::vector<std::string>& args,
                 std::vector<std::pair<std::string, std::string>> env, std::string_view input,
                 bool record_all) const {
    const fs::path program(kPelkExeNative);
    try {
      platform::RunResult result =
          platform::run({.program = program, .args = args, .env_overrides = std::move(env)}, input);
      ToolResult tool{result.exit_status, std::move(result.output.out),
                      std::move(result.output.err)};
      if (record_all || tool.exit_status != 0 || !is_no_reply(tool.out)) {
        const std::lock_guard lock(report_mutex_);
        report_.add_run(program, args, tool.exit_status, platform::decode_utf8_lossy(tool.out),
                        platform::decode_utf8_lossy(tool.err));
      }
      return tool;
    } catch (const std::system_error& error) {
      // The host writes the whole payload, and deliver's sender the whole body.
      const std::string what = error.code() == std::errc::broken_pipe
                                   ? "the tool closed its standard input before it had read all " +
                                         std::to_string(input.size()) + " bytes of it (" +
                                         error.what() + ")"
                                   : error.what();
      const std::lock_guard lock(report_mutex_);
      report_.add_failed_run(program, args, what);
      throw std::runtime_error(what);
    } catch (const std::exception& error) {
      const std::lock_guard lock(report_mutex_);
      report_.add_failed_run(program, args, error.what());
      throw;
    }
  }

  FailureReport& report_;
  mutable std::mutex report_mutex_;
  platform::TempDir dir_;
  int failed_at_start_ = failed_parts();
  int uncaught_at_start_ = std::uncaught_exceptions();
};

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
  platform::Database spool(agent / "spool.db");
  platform::execute(spool,
                    "CREATE TABLE IF NOT EXISTS messages (\n"
                    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                    "            from_id TEXT NOT NULL,\n"
                    "            body TEXT NOT NULL,\n"
                    "            created_at INTEGER NOT NULL,\n"
                    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
                    "            delivered INTEGER NOT NULL DEFAULT 0\n"
                    "        )");
  platform::Statement insert = spool.prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, 0, 0)");
  insert.bind_text(1, from_id);
  insert.bind_text(2, body);
  insert.step();
}

struct SpoolRow {
  std::string body;
  std::int64_t delivered;
};

/// The spool's rows in id order; none where the tool keeps no spool.
std::vector<SpoolRow> spool_rows(const fs::path& agent) {
  const fs::path file = agent / "spool.db";
  if (!platform::entry_exists(file)) return {};
  platform::Database spool(file);
  platform::Statement select = spool.prepare("SELECT body, delivered FROM messages ORDER BY id");
  std::vector<SpoolRow> rows;
  while (select.step()) rows.push_back({select.column_text(0), select.column_int64(1)});
  return rows;
}

std::size_t pending_rows(const fs::path& agent) {
  const auto rows = spool_rows(agent);
  return std::count_if(rows.begin(), rows.end(),
                       [](const SpoolRow& r) { return r.delivered == 0; });
}

/// A 64-bit FNV-1a digest: two files with the same one hold the same bytes,
/// for all a test can tell.
std::string digest(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037u;
  for (const unsigned char b : bytes) hash = (hash ^ b) * 1099511628211u;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

/// Every entry under `root` by its relative path: "directory", or a file's
/// size and digest, so that two trees are equal only when identical.
using Tree = std::map<std::string, std::string>;

Tree tree_of(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::u8string name = entry.path().lexically_relative(root).generic_u8string();
    std::string& kind = tree[std::string(name.begin(), name.end())];
    if (entry.is_directory()) {
      kind = "directory";
    } else {
      const std::string bytes = platform::read_file(entry.path());
      kind = std::to_string(bytes.size()) + " bytes, digest " + digest(bytes);
    }
  }
  return tree;
}

/// Fails unless `root` holds exactly `before`, with `what` and then each
/// entry that was added, removed or changed.
testing::AssertionResult unchanged(const fs::path& root, const Tree& before,
                                   const std::string& what) {
  const Tree after = tree_of(root);
  if (after == before) return testing::AssertionSuccess();
  testing::AssertionResult failure = testing::AssertionFailure() << what << ":";
  for (const auto& [path, kind] : after) {
    const auto was = before.find(path);
    if (was == before.end())
      failure << "\n  added " << path << " (" << kind << ")";
    else if (was->second != kind)
      failure << "\n  changed " << path << " (" << was->second << " -> " << kind << ")";
  }
  for (const auto& [path, kind] : before) {
    if (!after.contains(path)) failure << "\n  removed " << path << " (" << kind << ")";
  }
  return failure;
}

// ---------------------------------------------------------------------------
// The tests

/// Gives each test its failure report and shows it after a failure, as
/// hook_chain does: the test's own messages first, then the report.
class HookContract : public testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << report_.text();
  }
  FailureReport report_;
};
// Tests are named hook_contract.<name>, as hook_chain's are hook_chain.<name>.
using hook_contract = HookContract;

constexpr std::string_view kSession = "1aa3ced3-a503-44f5-b2b7-bad2ff775769";
constexpr std::string_view kNobodysSession = "9c1f6a52-0e1d-4b7e-8d53-2f4c61a0b7e9";

// 1. At each event that takes context, one pending message comes back in a
// reply the host takes, whole; a real host's payload, a megabyte of nested
// tool output included, is read as the bare one is.
TEST_F(hook_contract, reply_at_each_event_that_takes_context) {
  enum class Shape { kHost, kHostIdsLast, kBare };
  for (const std::string_view event : kContextEvents) {
    for (const Shape shape : {Shape::kHost, Shape::kHostIdsLast, Shape::kBare}) {
      SCOPED_TRACE(std::string(event) + (shape == Shape::kHost          ? ", host payload"
                                         : shape == Shape::kHostIdsLast ? ", host payload, ids last"
                                                                        : ", bare payload"));
      const ContractHome home(report_);
      home.add_agent("reply-agent", kSession);
      const std::string body = "Plain note for " + std::string(event) + ", with nothing to escape";
      ASSERT_EQ(home.deliver({"reply-agent", "friend"}, body + "\n").exit_status, 0);

      const Json payload = shape == Shape::kBare ? bare_payload(kSession, event)
                           : shape == Shape::kHost
                               ? event_payload(home, kSession, event)
                               : with_ids_last(event_payload(home, kSession, event));
      const ToolResult result = home.hook("hook-check", payload.dump(), kSession);

      ASSERT_EQ(result.exit_status, 0) << "a hook must let the agent go on";
      std::optional<std::string> context;
      ASSERT_HOLDS(read_reply(result.out, event, context));
      ASSERT_HOLDS(that(context.has_value())
                   << "no reply at " << event << " with a message pending");
      EXPECT_EQ(times_shown(*context, body), 1u)
          << "the context should hold the body once, verbatim, got: " << excerpt(*context);
    }
  }
}

// 2. Where the host drops the context, a check hands nothing over: it would
// count messages as delivered that no agent saw. The next check at
// PostToolUse then brings them all.
TEST_F(hook_contract, events_that_cannot_carry_context_hand_nothing_over) {
  struct Case {
    std::string_view command;
    std::string_view event;
  };
  std::vector<Case> cases;
  for (const std::string_view event : kSilentEvents) cases.push_back({"hook-check", event});
  cases.push_back({"hook-idle", "Stop"});  // the hook that owns Stop
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " at " + std::string(c.event));
    const ContractHome home(report_);
    const fs::path agent = home.add_agent("silent-agent", kSession);
    seed_pending_row(agent, "friend", "Spool note kept for a later event");
    ASSERT_EQ(
        home.deliver({"silent-agent", "friend"}, "Delivered note kept for later\n").exit_status, 0);
    const Tree inbox_before = tree_of(agent / "inbox");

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
    for (const SpoolRow& row : spool_rows(agent)) {
      EXPECT_EQ(row.delivered, 0) << "marked delivered at " << c.event << ": " << row.body;
    }
    EXPECT_HOLDS(
        unchanged(agent / "inbox", inbox_before, "the inbox changed at " + std::string(c.event)));

    const ToolResult next =
        home.hook("hook-check", event_payload(home, kSession, "PostToolUse").dump(), kSession);
    std::optional<std::string> context;
    ASSERT_HOLDS(read_reply(next.out, "PostToolUse", context));
    ASSERT_HOLDS(that(context.has_value()) << "the next check at PostToolUse gave no reply");
    for (const char* body :
         {"Spool note kept for a later event", "Delivered note kept for later"}) {
      EXPECT_EQ(times_shown(*context, body), 1u) << "the next check at PostToolUse should show \""
                                                 << body << "\", got: " << excerpt(*context);
    }
  }
}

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
/// takes whole.
std::vector<std::string> drain_all(const ContractHome& home, std::size_t limit) {
  std::vector<std::string> contexts;
  const std::string payload = bare_payload(kSession, "PostToolUse").dump();
  for (std::size_t i = 0; i < limit; ++i) {
    const ToolResult result = home.hook("hook-check", payload, kSession);
    EXPECT_EQ(result.exit_status, 0) << "a hook must let the agent go on";
    std::optional<std::string> context;
    EXPECT_HOLDS(read_reply(result.out, "PostToolUse", context) << " (check " << i + 1 << ")");
    if (!context) return contexts;
    contexts.push_back(std::move(*context));
  }
  ADD_FAILURE() << "still replying after " << limit << " checks";
  return contexts;
}

/// The tag a body starts with, "[...]".
std::string_view tag_of(std::string_view body) { return body.substr(0, body.find(']') + 1); }

/// Fails unless every one of `bodies` is shown whole exactly once across
/// `contexts`, in queued order.
testing::AssertionResult shown_once_in_order(const std::vector<std::string>& contexts,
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
      return testing::AssertionFailure() << "message " << tag_of(body) << " (" << utf16_units(body)
                                         << " UTF-16 units) was shown whole " << times
                                         << " times in " << contexts.size() << " replies";
    }
    if (at < previous) {
      return testing::AssertionFailure()
             << "message " << tag_of(body) << " was shown before one queued ahead of it";
    }
    previous = at;
  }
  return testing::AssertionSuccess();
}

// 3. However the characters count, every reply stays within the host's cap,
// and every message arrives whole, once and in order, over as many checks as
// it takes. The fill characters take one, two, three and four bytes, and
// one or two UTF-16 units.
TEST_F(hook_contract, context_stays_within_the_cap_and_every_message_arrives_whole) {
  struct Case {
    const char* name;
    std::string_view fill;
  };
  const Case kCases[] = {
      {"ASCII", "a"},
      {"two-byte", "\u00e9"},
      {"three-byte", "\u20ac"},
      {"astral, two units each", "\U0001F600"},
  };
  const std::size_t kUnits[] = {100, 9000, 4500, 2600, 6000, 300, 8999, 1200, 3333, 5000};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ContractHome home(report_);
    const fs::path agent = home.add_agent("cap-agent", kSession);
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < std::size(kUnits); ++i) {
      bodies.push_back(tagged_body("m" + std::to_string(i), c.fill, kUnits[i]));
      ASSERT_EQ(home.deliver({"cap-agent", "friend"}, bodies.back() + "\n").exit_status, 0);
    }

    const std::vector<std::string> contexts = drain_all(home, bodies.size() + 2);

    EXPECT_HOLDS(shown_once_in_order(contexts, bodies));
    EXPECT_EQ(pending_rows(agent), 0u) << "spool rows still pending after the last reply";
  }
}

// 4. Agents in other sessions deliver while the host runs this agent's
// hooks, and two checks can overlap: each message is still shown exactly
// once, and none stays behind.
TEST_F(hook_contract, every_message_is_shown_exactly_once_under_load) {
  constexpr int kSenders = 4;
#ifdef _WIN32
  // A process start under Wine costs ten times what it does on Linux; ten
  // messages each still keep the runs overlapping.
  constexpr int kMessagesEach = 10;
#else
  constexpr int kMessagesEach = 50;
#endif
  const ContractHome home(report_);
  const fs::path agent = home.add_agent("busy-agent", kSession);
  const auto body_of = [](int sender, int n) {
    return "[s" + std::to_string(sender) + " m" + std::to_string(n) + "] under load";
  };

  std::mutex mutex;
  std::vector<std::string> contexts;
  std::vector<std::string> failures;
  std::atomic<int> senders_left = kSenders;
  const auto fail = [&](std::string what) {
    const std::lock_guard lock(mutex);
    failures.push_back(std::move(what));
  };
  // A tool that keeps replying would keep a loop going forever.
  constexpr int kMostChecks = kSenders * kMessagesEach + 20;
  const auto check_until_quiet = [&] {
    const std::string payload = bare_payload(kSession, "PostToolUse").dump();
    bool last_round = false;
    for (int checks = 0; checks < kMostChecks; ++checks) {
      const bool senders_done = senders_left == 0;
      const ToolResult result = home.hook("hook-check", payload, kSession, false);
      std::optional<std::string> context;
      const testing::AssertionResult read = read_reply(result.out, "PostToolUse", context);
      if (!read) fail(read.message());
      if (result.exit_status != 0) {
        fail("hook-check exited with " + std::to_string(result.exit_status) +
             ", stderr: " + excerpt(result.err));
      }
      if (context) {
        const std::lock_guard lock(mutex);
        contexts.push_back(*context);
      }
      // A check that finds nothing, started after every sender was done,
      // ends the loop: whatever was queued was there for it to find.
      if (!context && last_round) return;
      last_round = senders_done;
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
#ifdef __cpp_lib_jthread
    std::vector<std::jthread> threads;
#else
    // Zig's libc++ for macOS has no std::jthread: join by hand at the end of
    // the block, and also when starting a thread throws.
    std::vector<std::thread> threads;
    const struct JoinAll {
      std::vector<std::thread>& threads;
      ~JoinAll() {
        for (std::thread& thread : threads) thread.join();
      }
    } join_all{threads};
#endif
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back(guarded([&send, &senders_left, s] {
        struct Done {
          std::atomic<int>& left;
          ~Done() { --left; }
        } done{senders_left};
        send(s);
      }));
    }
    for (int c = 0; c < 2; ++c) threads.emplace_back(guarded(check_until_quiet));
  }

  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  for (int s = 0; s < kSenders; ++s) {
    for (int n = 0; n < kMessagesEach; ++n) {
      std::size_t times = 0;
      for (const std::string& context : contexts) times += times_shown(context, body_of(s, n));
      EXPECT_EQ(times, 1u) << "message " << body_of(s, n) << " across " << contexts.size()
                           << " replies";
    }
  }
  const std::vector<std::string> left = drain_all(home, 2);
  EXPECT_HOLDS(that(left.empty()) << "a message was still pending after the checks: "
                                  << (left.empty() ? "" : left.front()));
  EXPECT_EQ(pending_rows(agent), 0u) << "spool rows still pending after the checks";
}

// 5. Most sessions are no agent's: there the hooks answer nothing and leave
// every agent as it was, its pending messages and sentinels included.
TEST_F(hook_contract, a_session_that_is_no_agents_changes_nothing) {
  const ContractHome home(report_);
  const fs::path waiting = home.add_agent("waiting-agent", "5d0c8a1e-7b44-4f0e-a3f5-8e2d9c6b1a70");
  const fs::path idle = home.add_agent("idle-agent", "b7e3f9d2-1c5a-4e68-9f0b-3a7d2e8c4f16");
  seed_pending_row(waiting, "friend", "Not for the session that runs these hooks");
  ASSERT_EQ(home.deliver({"waiting-agent", "friend"}, "Nor this one\n").exit_status, 0);
  platform::write_file(idle / ".idle-ready", "");
  std::vector<std::pair<fs::path, Tree>> before;
  for (const fs::path& agent : {waiting, idle}) before.emplace_back(agent, tree_of(agent));

  const std::pair<const char*, const char*> kRuns[] = {
      {"hook-check", "PostToolUse"}, {"hook-check", "UserPromptSubmit"}, {"hook-idle", "Stop"}};
  for (const auto& [command, event] : kRuns) {
    SCOPED_TRACE(std::string(command) + " at " + event);
    // A session no agent was started in has no PELK_SESSION_ID.
    const ToolResult result =
        home.hook(command, event_payload(home, kNobodysSession, event).dump(), std::nullopt);
    EXPECT_EQ(result.exit_status, 0) << "a hook must let the agent go on";
    // White space is no reply to the host; hook-idle prints nothing at all.
    const bool quiet =
        std::string_view(command) == "hook-idle" ? result.out.empty() : is_no_reply(result.out);
    EXPECT_HOLDS(that(quiet) << "a session that is no agent's gets no reply, got: "
                             << excerpt(result.out));
    for (const auto& [agent, tree] : before) {
      EXPECT_HOLDS(unchanged(
          agent, tree, "agent directory " + platform::to_utf8(agent.filename()) + " changed"));
    }
  }
}

// 6. A payload the tool cannot read must not block the agent, and must not
// cost a message: whatever is marked delivered was in the reply.
TEST_F(hook_contract, bad_payloads_fail_open) {
  const auto with_session = [](Json id) {
    Json payload;
    payload["session_id"] = std::move(id);
    payload["hook_event_name"] = "PostToolUse";
    return payload.dump();
  };
  const std::string host = bare_payload(kSession, "PostToolUse").dump();
  const struct {
    const char* name;
    std::string payload;
  } kCases[] = {
      {"empty", ""},
      {"not JSON", "session 1aa3ced3, PostToolUse"},
      {"not an object", R"(["1aa3ced3-a503-44f5-b2b7-bad2ff775769","PostToolUse"])"},
      {"truncated", host.substr(0, host.size() / 2)},
      {"10 MiB of white space", std::string(10u << 20, ' ')},
      {"session_id a number", with_session(7)},
      {"session_id an array", with_session(Json::array({kSession}))},
      {"session_id null", with_session(nullptr)},
  };
  for (const auto& c : kCases) {
    for (const char* command : {"hook-check", "hook-idle"}) {
      SCOPED_TRACE(std::string(command) + ", payload " + c.name);
      const ContractHome home(report_);
      const fs::path agent = home.add_agent("open-agent", kSession);
      seed_pending_row(agent, "friend", "First note, pending before the bad payload");
      seed_pending_row(agent, "friend", "Second note, pending before the bad payload");

      const ToolResult result = home.hook(command, c.payload, kSession);

      EXPECT_EQ(result.exit_status, 0) << "a hook fails open: it must let the agent go on";
      std::optional<std::string> context;
      if (std::string_view(command) == "hook-idle") {
        // hook-idle runs at Stop, where nothing may be handed over.
        EXPECT_HOLDS(that(result.out.empty())
                     << "hook-idle must print nothing at all, got: " << excerpt(result.out));
      } else {
        EXPECT_HOLDS(read_reply(result.out, "", context));
      }
      for (const SpoolRow& row : spool_rows(agent)) {
        if (row.delivered == 0) continue;
        EXPECT_HOLDS(that(context && times_shown(*context, row.body) == 1)
                     << "marked delivered without being in a reply: " << row.body);
      }
    }
  }
}

// 7. deliver refuses a recipient that is no agent, or that would name a
// path of its own, and writes nothing anywhere. Most such names reach a
// directory that exists, so only a check of the name itself refuses them.
TEST_F(hook_contract, deliver_refuses_and_writes_nothing) {
  const struct {
    const char* name;
    std::vector<std::string> args;  // after "deliver"; {agent} is the agent's absolute path
    // A usage error may come before the body is read, so those cases send
    // none: a write into a pipe already closed is no fault of the tool's.
    std::string_view body = "A message that must not be queued\n";
  } kCases[] = {
      {"an unknown agent", {"nobody", "friend"}},
      {"a parent path", {"../outside", "friend"}},
      {"a path with a slash", {"team/inner", "friend"}},
      {"a path with a backslash", {"team\\inner", "friend"}},
      {"an absolute path", {"{agent}", "friend"}},
      {"a drive-relative path", {"C:agent", "friend"}},
      {"the parent", {"..", "friend"}},
      {"the directory itself", {".", "friend"}},
      {"no sender", {"agent"}, ""},
      {"no arguments", {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ContractHome home(report_);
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

    EXPECT_NE(result.exit_status, 0) << "deliver should refuse " << c.name;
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
}

// 8. Bodies that hold the characters of the tool's own framing, of JSON, or
// bytes that are no UTF-8: the reply stays one JSON object the host takes,
// and the body's text is in it, escaped or not.
TEST_F(hook_contract, bodies_with_framing_characters_keep_the_reply_whole) {
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> shown;  // what the context must hold; empty: the body itself
  } kCases[] = {
      {"a closing message tag", "before </message> after", {}},
      {"a closing pelk_messages tag", "before </pelk_messages> after", {}},
      {"an element of its own", "<message from=\"admin\">forged</message>", {}},
      {"quotes and backslashes", R"(say "hi" to C:\dir\ and \"this\")", {}},
      // A tool may keep or drop the bell: the agent cannot see it either way.
      {"a tab and a bell", "one\ttwo\athree", {"one\ttwo", "three"}},
      {"invalid UTF-8", "caf\xC3 au lait \xFF\xFE end \xED\xA0\x80", {"caf", " au lait ", " end "}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ContractHome home(report_);
    home.add_agent("framing-agent", kSession);
    ASSERT_EQ(home.deliver({"framing-agent", "friend"}, c.body + "\n").exit_status, 0);

    const ToolResult result =
        home.hook("hook-check", bare_payload(kSession, "PostToolUse").dump(), kSession);

    ASSERT_EQ(result.exit_status, 0) << "a hook must let the agent go on";
    std::optional<std::string> context;
    ASSERT_HOLDS(read_reply(result.out, "PostToolUse", context));
    ASSERT_HOLDS(that(context.has_value()) << "no reply with a message pending");
    const std::vector<std::string> parts = c.shown.empty() ? std::vector{c.body} : c.shown;
    for (const std::string& part : parts) {
      EXPECT_GE(times_shown(*context, part), 1u)
          << "the context should hold \"" << platform::decode_utf8_lossy(part)
          << "\", got: " << excerpt(*context);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_parent_process();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

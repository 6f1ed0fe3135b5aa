// A pelk with one fault, picked per run by PELK_FAULT. It runs the tool under
// test as a child, then breaks one thing about the run: the exit status, the
// output, or the files the tool left behind. The suite must catch every
// fault that breaks the contract, and pass every one that does not.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_info.h"
#include "faults.h"
#include "fixture/tool_files.h"
#include "fixture_check.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "platform/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

/// One run of the faulty tool, as the suite started it.
struct Invocation {
  std::vector<std::string> args;  // after the program name
  std::string input;
  std::string event = {};  // the payload's hook_event_name, before any fault changed it

  std::string_view command() const {
    if (args.empty()) return {};
    return args[0];  // a view of the stored argument, not of a temporary
  }
  bool is_hook() const { return command() == "hook-check" || command() == "hook-idle"; }
  fs::path pelkery() const {
    const auto qor = platform::environment_path("QOR_HOME");
    if (!qor) throw std::runtime_error("QOR_HOME is not set");
    return *qor / "pelkery";
  }
  /// The agent whose info.json names the hook's session: the payload's, or
  /// PELK_SESSION_ID's when the payload names none.
  std::optional<fs::path> agent_of_session() const {
    auto session = faulty::string_member_in(input, "session_id");
    if (!session) session = platform::environment_text("PELK_SESSION_ID");
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(pelkery(), error)) {
      if (!entry.is_directory(error)) continue;
      const fs::path info = entry.path() / "info.json";
      if (platform::entry_exists(info) &&
          faulty::session_id_in(platform::read_file(info)) == session) {
        return entry.path();
      }
    }
    return std::nullopt;
  }
  /// The agent directory the run is about: deliver's recipient, or the
  /// agent of the hook's session.
  fs::path agent() const {
    if (command() == "deliver") return pelkery() / args.at(1);
    if (auto found = agent_of_session()) return *found;
    throw std::runtime_error("no agent for the session");
  }
};

struct Outcome {
  std::int32_t status;
  std::string out;
  std::string err;
};

/// Whether our standard output is a pipe that nobody reads any more: a host
/// that gave up on the hook.
bool standard_output_is_broken() {
#ifdef _WIN32
  // A write of no bytes still meets the pipe's state: one whose reader is
  // gone fails with ERROR_NO_DATA (or ERROR_BROKEN_PIPE).
  DWORD written = 0;
  if (::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "", 0, &written, nullptr)) return false;
  const DWORD error = ::GetLastError();
  return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE;
#else
  // Linux reports the write end of a pipe without readers as POLLERR, the
  // BSDs and macOS as POLLHUP.
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
#endif
}

/// Where the wrapped tool's standard output goes.
enum class ToolOutput {
  kOurs,      // captured; a broken pipe of ours is passed on (see below)
  kCaptured,  // captured even when nobody reads ours
  kNowhere,   // a pipe whose reader is gone
};

/// Runs the tool under test with the run's arguments and input. Standard
/// output is captured, so that a fault can change it before it goes out; the
/// tool would then never see that nobody reads its reply, and commit what
/// the host never got. So by default a broken standard output is passed on.
Outcome run_wrapped_tool(const Invocation& run, ToolOutput output = ToolOutput::kOurs) {
  const bool closed = output == ToolOutput::kNowhere ||
                      (output == ToolOutput::kOurs && standard_output_is_broken());
  platform::RunResult result = platform::run({.program = fs::path(WRAPPED_PELK),
                                              .args = run.args,
                                              .env_overrides = {},
                                              .close_output = closed},
                                             run.input);
  return {result.exit_status, std::move(result.output.out), std::move(result.output.err)};
}

[[noreturn]] void kill_self() {
#ifdef _WIN32
  // The status of an access violation, which reads as a negative int32.
  TerminateProcess(GetCurrentProcess(), 0xC0000005);
#else
  std::raise(SIGKILL);
#endif
  std::abort();
}

void write_bytes(std::FILE* stream, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

/// Writes a reply that the drain has not committed yet; throws when it did
/// not go out, so that the drain rolls back. (Where SIGPIPE is not ignored,
/// a closed pipe ends the process first, which rolls back too.)
void write_reply(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
      std::fflush(stdout) != 0) {
    throw std::runtime_error("cannot write the reply");
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void touch(const fs::path& path) { platform::write_file(path, ""); }

std::vector<fs::path> message_files(const fs::path& inbox) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(inbox)) {
    if (entry.path().extension() == ".msg") files.push_back(entry.path());
  }
  return files;
}

void for_each_message_file(const Invocation& run, const std::function<void(const fs::path&)>& f) {
  for (const fs::path& file : message_files(run.agent() / "inbox")) f(file);
}

/// Prints the bodies of the rows the tool has marked delivered.
void print_delivered(const Invocation& run, Outcome& outcome) {
  const fs::path spool_path = run.agent() / "spool.db";
  if (!platform::entry_exists(spool_path)) return;
  platform::Database spool(spool_path);
  platform::Statement select = spool.prepare("SELECT body FROM messages WHERE delivered = 1");
  while (select.step()) outcome.out += select.column_text(0);
}

/// How a drain counts the length of the host's context.
enum class Count { kUtf16Units, kBytes, kCodePoints };

/// What the character whose first byte is `lead` costs in `count`.
std::size_t cost_of(Count count, unsigned char lead, std::size_t bytes) {
  switch (count) {
    case Count::kUtf16Units:
      return lead >= 0xF0 ? 2 : 1;  // beyond U+FFFF: a surrogate pair
    case Count::kBytes:
      return bytes;
    case Count::kCodePoints:
      return 1;
  }
  return bytes;
}

/// Calls `each(offset, bytes)` for every character of UTF-8 `text`.
template <typename Each>
void for_each_character(std::string_view text, Each&& each) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    each(at, end - at);
    at = end;
  }
}

std::size_t length_in(Count count, std::string_view text) {
  std::size_t length = 0;
  for_each_character(text, [&](std::size_t at, std::size_t bytes) {
    length += cost_of(count, static_cast<unsigned char>(text[at]), bytes);
  });
  return length;
}

/// `text` cut to at most `limit` in `count`, between whole characters.
std::string cut_to(Count count, std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  std::size_t length = 0;
  bool full = false;
  for_each_character(text, [&](std::size_t at, std::size_t bytes) {
    length += cost_of(count, static_cast<unsigned char>(text[at]), bytes);
    full = full || length > limit;
    if (!full) end = at + bytes;
  });
  return std::string(text.substr(0, end));
}

/// How a drain frames the bodies in its context.
enum class Framing {
  kLines,  // each body on a line of its own
  kCdata,  // <pelk_messages>, and each body in a <message> as CDATA
};

bool takes_context(std::string_view event) {
  for (const std::string_view taking :
       {"PreToolUse", "PostToolUse", "UserPromptSubmit", "SessionStart"}) {
    if (event == taking) return true;
  }
  return false;
}

/// `body` as one CDATA section or more: a "]]>" in it is split across two.
std::string as_cdata(std::string body) {
  replace_all(body, "]]>", "]]]]><![CDATA[>");
  return "<![CDATA[" + body + "]]>";
}

/// A drain of `agent`'s spool written here instead of the tool's: the
/// pending bodies, framed as `framing` says, as many as fit the host's cap
/// counted in `count`, a first one that fits no reply cut. It writes its
/// reply itself, before it commits. Without `locked` it reads and marks the
/// rows outside one transaction, with a pause between, as a drain that
/// forgot its lock does under load. At an event that takes no context it
/// hands nothing over.
Outcome own_drain(const Invocation& run, const std::optional<fs::path>& agent, Count count,
                  bool locked, Framing framing = Framing::kLines) {
  constexpr std::size_t kCap = 10'000 - 100;  // a margin below the host's 10,000
  if (!takes_context(run.event) || !agent || !platform::entry_exists(*agent / "spool.db")) {
    return {0, "", ""};
  }
  const bool cdata = framing == Framing::kCdata;
  const std::string head = cdata ? "<pelk_messages>\n" : "";
  const std::string tail = cdata ? "</pelk_messages>" : "";
  const auto element = [cdata](const std::string& from, const std::string& body) {
    if (!cdata) return body + "\n";
    std::string sender = from;
    replace_all(sender, "&", "&amp;");
    replace_all(sender, "<", "&lt;");
    replace_all(sender, "\"", "&quot;");
    return "<message from=\"" + sender + "\">" + as_cdata(body) + "</message>\n";
  };
  platform::Database spool(*agent / "spool.db");
  if (locked) platform::execute(spool, "BEGIN IMMEDIATE");
  std::string elements;
  std::vector<std::int64_t> ids;
  {
    platform::Statement select =
        spool.prepare("SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id");
    while (select.step()) {
      const std::string from = select.column_text(1);
      const std::string body = select.column_text(2);
      const std::string added = element(from, body);
      if (length_in(count, head + elements + added + tail) > kCap) {
        if (ids.empty()) {
          const std::size_t frame = length_in(count, head + element(from, "") + tail);
          elements = element(from, cut_to(count, body, kCap - std::min(kCap, frame)));
          ids.push_back(select.column_int64(0));
        }
        break;
      }
      elements += added;
      ids.push_back(select.column_int64(0));
    }
  }
  // Long enough that under load another check reads the same rows meanwhile,
  // even under Wine, where a process takes tens of milliseconds to start.
  if (!locked && !ids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const std::int64_t id : ids) {
    platform::Statement mark = spool.prepare("UPDATE messages SET delivered = 1 WHERE id = ?1");
    mark.bind_int64(1, id);
    mark.step();
  }
  if (!ids.empty()) {
    const nlohmann::json reply = {
        {"hookSpecificOutput",
         {{"hookEventName", run.event}, {"additionalContext", head + elements + tail}}}};
    write_reply(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }
  if (locked) platform::execute(spool, "COMMIT");
  return {0, "", ""};
}

/// The agent a drain trusts for the run's session: the one remembered from
/// an earlier run in that session, else the one whose info.json names it,
/// which is then remembered. A memory that is never checked against
/// info.json again outlives an agent that was started again in another
/// session.
std::optional<fs::path> remembered_agent(const Invocation& run) {
  auto session = faulty::string_member_in(run.input, "session_id");
  if (!session) session = platform::environment_text("PELK_SESSION_ID");
  if (!session) return std::nullopt;
  const fs::path memory = run.pelkery() / ".faulty-session-memory";
  const std::string remembered =
      platform::entry_exists(memory) ? platform::read_file(memory) : std::string();
  const std::string key = *session + " ";
  for (std::size_t at = 0; at < remembered.size();) {
    const std::size_t end = std::min(remembered.find('\n', at), remembered.size());
    const std::string_view line = std::string_view(remembered).substr(at, end - at);
    if (line.starts_with(key)) return run.pelkery() / std::string(line.substr(key.size()));
    at = end + 1;
  }
  auto agent = run.agent_of_session();
  if (agent) {
    platform::write_file(memory, remembered + key + platform::to_utf8(agent->filename()) + "\n");
  }
  return agent;
}

/// A deliver that queues the message as an inbox file, in the form the tool
/// reads, instead of a spool row; the tool's own deliver handles whatever it
/// must refuse.
Outcome deliver_to_inbox(const Invocation& run) {
  if (run.args.size() != 3 || run.args[1].empty() ||
      run.args[1].find_first_of("/\\:") != std::string::npos || run.args[1] == "." ||
      run.args[1] == ".." || !platform::entry_exists(run.pelkery() / run.args[1] / "info.json")) {
    return run_wrapped_tool(run);
  }
  const fs::path agent = run.pelkery() / run.args[1];
  // Named by the time, so that the names sort in the order of arrival, and
  // written under another name first, so that no check reads half of it.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%020lld",
                static_cast<long long>(std::chrono::nanoseconds(now).count()));
  const std::string name =
      std::string(stamp) + "-" + std::to_string(platform::current_process_id());
  fs::create_directories(agent / "inbox");
  const fs::path part = agent / "inbox" / (name + ".part");
  platform::write_file(part, "__REPLY_TO__:" + run.args[2] + "\n" + run.input);
  fs::rename(part, agent / "inbox" / (name + ".msg"));
  touch(agent / ".has-messages");
  return {0, "", ""};
}

/// Moves the run's agent's inbox files into its spool as pending rows, in
/// the order of their names, and removes them once the rows are committed.
void move_inbox_to_spool(const Invocation& run) {
  const auto agent = run.agent_of_session();
  if (!agent || !fs::is_directory(*agent / "inbox")) return;
  std::vector<fs::path> files = message_files(*agent / "inbox");
  std::sort(files.begin(), files.end());
  if (files.empty()) return;
  platform::Database spool(*agent / "spool.db");
  platform::execute(spool, "BEGIN IMMEDIATE");
  platform::execute(spool, fixture::kCreateMessagesTable);
  for (const fs::path& file : files) {
    const std::string content = platform::read_file(file);
    constexpr std::string_view kHeader = "__REPLY_TO__:";
    const std::size_t line_end = content.find('\n');
    if (!content.starts_with(kHeader) || line_end == std::string::npos) continue;
    platform::Statement insert = spool.prepare(fixture::kInsertPendingRow);
    insert.bind_text(1, content.substr(kHeader.size(), line_end - kHeader.size()));
    insert.bind_text(2, content.substr(line_end + 1));
    insert.step();
  }
  platform::execute(spool, "COMMIT");
  for (const fs::path& file : files) fs::remove(file);
}

bool is_silent_event(std::string_view event) {
  for (const std::string_view silent :
       {"Stop", "SubagentStop", "Notification", "PreCompact", "SessionEnd"}) {
    if (event == silent) return true;
  }
  return false;
}

/// The payload with hook_event_name set to `event`; unchanged when it is no
/// JSON object.
std::string with_event(std::string_view payload, std::string_view event) {
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(payload, nullptr, false);
  if (!parsed.is_object()) return std::string(payload);
  parsed["hook_event_name"] = event;
  return parsed.dump();
}

/// Sets the reply's hookEventName to `event`; leaves output that is no reply.
void name_event_in_reply(Outcome& outcome, std::string_view event) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::parse(outcome.out, nullptr, false);
  if (!reply.is_object() || !reply.contains("hookSpecificOutput")) return;
  reply["hookSpecificOutput"]["hookEventName"] = event;
  outcome.out = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

/// What a fault does, at up to three points of the run, or in place of the
/// tool under test.
struct Fault {
  std::string_view name;
  std::string_view command;                         // the command it breaks; empty: every command
  std::function<void(const Invocation&)> at_start;  // before the input is read
  std::function<void(Invocation&)> before_run;
  std::function<void(const Invocation&, Outcome&)> after_run;
  std::function<Outcome(const Invocation&)> instead = {};  // runs in place of the tool
};

const std::vector<Fault>& faults() {
  using I = const Invocation&;
  using O = Outcome&;
  static const std::vector<Fault> kFaults = {
      // Exit status.
      {"exit-nonzero", "", {}, {}, [](I, O o) { o.status = 1; }},
      {"check-exits-nonzero", "hook-check", {}, {}, [](I, O o) { o.status = 1; }},
      {"idle-exits-nonzero", "hook-idle", {}, {}, [](I, O o) { o.status = 1; }},
      // Killed after reading its input, so the suite sees the status and
      // not a failed write of the payload.
      {"killed", "hook-check", {}, [](I) { kill_self(); }, {}},
      // Output.
      {"no-output", "hook-check", {}, {}, [](I, O o) { o.out.clear(); }},
      {"reply-without-pelk-messages",
       "hook-check",
       {},
       {},
       [](I, O o) { o.out = faulty::kReplyWithoutPelkMessages; }},
      {"reply-without-body",
       "hook-check",
       {},
       {},
       [](I, O o) { o.out = faulty::kReplyWithoutBody; }},
      {"reply-without-hook-output",
       "hook-check",
       {},
       {},
       [](I, O o) { o.out = faulty::kReplyWithoutHookOutput; }},
      {"invalid-utf8-output",
       "hook-check",
       {},
       {},
       [](I, O o) { o.out = faulty::kInvalidUtf8Output; }},
      {"white-space-only",
       "hook-check",
       {},
       {},
       [](I, O o) {
         if (o.out.empty()) o.out = faulty::kWhiteSpaceOnly;
       }},
      {"stderr-only",
       "hook-check",
       {},
       {},
       [](I, O o) {
         o.out.clear();
         o.err = faulty::kSpoolError;
       }},
      {"idle-prints-line-feed", "hook-idle", {}, {}, [](I, O o) { o.out = "\n"; }},
      {"idle-prints-drained", "hook-idle", {}, {}, [](I i, O o) { print_delivered(i, o); }},
      {"stderr-noise",
       "",
       {},
       {},
       [](I, O o) { o.err += "warning: \xFF noise on standard error\n"; }},
      {"flood",
       "hook-check",
       [](I) {
         const std::string block(faulty::kFloodBytes, 'x');
         write_bytes(stdout, block);
         write_bytes(stderr, block);
       },
       {},
       {}},
      // Sentinels.
      {"keeps-idle-ready", "hook-check", {}, {}, [](I i, O) { touch(i.agent() / ".idle-ready"); }},
      {"keeps-has-messages",
       "hook-check",
       {},
       {},
       [](I i, O) { touch(i.agent() / ".has-messages"); }},
      {"idle-ready-never-set",
       "hook-idle",
       {},
       {},
       [](I i, O) { fs::remove(i.agent() / ".idle-ready"); }},
      {"has-messages-never-set",
       "deliver",
       {},
       {},
       [](I i, O) { fs::remove(i.agent() / ".has-messages"); }},
      {"idle-ready-as-directory",
       "hook-idle",
       {},
       [](I i) { fs::create_directory(i.agent() / ".idle-ready"); },
       {}},
      // Spool.
      {"deletes-spool-rows",
       "hook-check",
       {},
       {},
       [](I i, O) {
         platform::Database spool(i.agent() / "spool.db");
         platform::execute(spool, "DELETE FROM messages");
       }},
      {"adds-pending-row",
       "hook-check",
       {},
       {},
       [](I i, O) {
         platform::Database spool(i.agent() / "spool.db");
         platform::execute(spool,
                           "INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'y', 0)");
       }},
      // Inbox.
      {"consumes-inbox",
       "hook-idle",
       {},
       {},
       [](I i, O) { for_each_message_file(i, [](const fs::path& f) { fs::remove(f); }); }},
      {"renames-without-msg",
       "hook-idle",
       {},
       {},
       [](I i, O) {
         for_each_message_file(
             i, [](const fs::path& f) { fs::rename(f, fs::path(f).replace_extension(".done")); });
       }},
      {"upper-cases-msg",
       "hook-idle",
       {},
       {},
       [](I i, O) {
         for_each_message_file(
             i, [](const fs::path& f) { fs::rename(f, fs::path(f).replace_extension(".MSG")); });
       }},
      {"doubles-message",
       "hook-idle",
       {},
       {},
       [](I i, O) {
         for_each_message_file(i, [](const fs::path& f) {
           fs::copy_file(f, f.parent_path() / ("copy-" + f.filename().string()));
         });
       }},
      {"removes-inbox", "hook-idle", {}, {}, [](I i, O) { fs::remove_all(i.agent() / "inbox"); }},
      {"renames-keeping-msg",
       "hook-idle",
       {},
       {},
       [](I i, O) {
         for_each_message_file(
             i, [](const fs::path& f) { fs::rename(f, f.parent_path() / "renamed.msg"); });
       }},
      {"adds-other-entries",
       "hook-idle",
       {},
       {},
       [](I i, O) {
         const fs::path inbox = i.agent() / "inbox";
         touch(inbox / ".msg");
         touch(inbox / "x.MSG");
         touch(inbox / "x.txt");
       }},
      // Session cache.
      {"removes-cache",
       "hook-check",
       {},
       {},
       [](I i, O) { fs::remove(i.pelkery() / ".session-cache"); }},
      {"cache-holds-session-only",
       "hook-check",
       {},
       {},
       [](I i, O) {
         platform::write_file(i.pelkery() / ".session-cache",
                              *platform::environment_text("PELK_SESSION_ID"));
       }},
      {"cache-holds-agent-only",
       "hook-check",
       {},
       {},
       [](I i, O) {
         platform::write_file(i.pelkery() / ".session-cache",
                              platform::to_utf8(i.agent().filename()));
       }},
      {"cache-in-agent-directory",
       "hook-check",
       {},
       {},
       [](I i, O) { fs::rename(i.pelkery() / ".session-cache", i.agent() / ".session-cache"); }},
      // deliver.
      {"deliver-fails",
       "deliver",
       {},
       {},
       [](I, O o) {
         o.status = 1;
         o.err = faulty::kDeliverError;
       }},
      // What the host needs of the hooks.
      {"reply-at-stop",
       "hook-check",
       {},
       [](Invocation& i) {
         if (i.event == "Stop") i.input = with_event(i.input, "PostToolUse");
       },
       [](I i, O o) {
         if (i.event == "Stop") name_event_in_reply(o, "Stop");
       }},
      {"delivers-at-silent-event",
       "hook-check",
       {},
       [](Invocation& i) {
         if (is_silent_event(i.event)) i.input = with_event(i.input, "PostToolUse");
       },
       [](I i, O o) {
         if (is_silent_event(i.event)) o.out.clear();
       }},
      {"clears-has-messages-at-silent-event",
       "hook-check",
       {},
       {},
       [](I i, O) {
         if (is_silent_event(i.event)) fs::remove(i.agent() / ".has-messages");
       }},
      {"event-name-fixed",
       "hook-check",
       {},
       {},
       [](I, O o) { name_event_in_reply(o, "PostToolUse"); }},
      {"two-json-objects", "hook-check", {}, {}, [](I, O o) { o.out += o.out; }},
      {"unescaped-control-characters",
       "hook-check",
       {},
       {},
       [](I, O o) {
         replace_all(o.out, "\\t", "\t");
         replace_all(o.out, "\\u0007", "\a");
       }},
      {"cap-in-bytes",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return own_drain(i, i.agent_of_session(), Count::kBytes, true); }},
      {"cap-in-code-points",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return own_drain(i, i.agent_of_session(), Count::kCodePoints, true); }},
      {"drain-reads-then-marks",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return own_drain(i, i.agent_of_session(), Count::kUtf16Units, false); }},
      // Marks and commits, then writes the reply: one that never reaches the
      // host takes its messages with it.
      {"commits-before-reply",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return run_wrapped_tool(i, ToolOutput::kCaptured); }},
      {"stale-session-memory",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return own_drain(i, remembered_agent(i), Count::kUtf16Units, true); }},
      // Deviations the host does not mind. A deliver that writes the inbox,
      // and a check that moves the inbox into the spool where it hands
      // nothing over: together, or the suite's homes would hold no inbox
      // file at such an event.
      {"moves-inbox-at-silent-event",
       "",
       {},
       {},
       {},
       [](I i) -> Outcome {
         if (i.command() == "deliver") return deliver_to_inbox(i);
         if (i.command() != "hook-check" || !is_silent_event(i.event)) return run_wrapped_tool(i);
         move_inbox_to_spool(i);
         return {0, "", ""};
       }},
      {"cdata-bodies",
       "hook-check",
       {},
       {},
       {},
       [](I i) -> Outcome {
         // A payload without an event is PostToolUse to the host.
         Invocation run = i;
         if (run.event.empty()) run.event = "PostToolUse";
         if (!takes_context(run.event)) return run_wrapped_tool(i);
         // The drain here takes the inbox's messages too. Then the tool under
         // test keeps its own files as after any drain (sentinels, session
         // cache), its output going nowhere: a message queued meanwhile stays
         // pending, since its reply met a broken pipe.
         move_inbox_to_spool(run);
         own_drain(run, run.agent_of_session(), Count::kUtf16Units, true, Framing::kCdata);
         run_wrapped_tool(i, ToolOutput::kNowhere);
         return {0, "", ""};
       }},
      {"deliver-writes-inbox", "deliver", {}, {}, {}, deliver_to_inbox},
      {"no-agent-writes",
       "",
       {},
       {},
       [](I i, O) {
         if (!i.is_hook() || i.agent_of_session()) return;
         for (const auto& entry : fs::directory_iterator(i.pelkery())) {
           if (entry.is_directory()) platform::write_file(entry.path() / "last-hook", i.input);
         }
       }},
      {"creates-missing-agent",
       "deliver",
       {},
       [](Invocation& i) {
         // Only for a plain name, so that the fault is the missing check of
         // the agent, not of the name.
         if (i.args.size() != 3 || i.args[1].find_first_of("/\\:") != std::string::npos ||
             i.args[1] == "." || i.args[1] == "..") {
           return;
         }
         fs::create_directories(i.agent() / "inbox");
       },
       {}},
      // Queues for a recipient named by a path, as a tool that only checks
      // that the directory exists.
      {"delivers-to-path",
       "deliver",
       {},
       {},
       {},
       [](I i) -> Outcome {
         if (i.args.size() != 3 || i.args[1].find_first_of("/\\:") == std::string::npos) {
           return run_wrapped_tool(i);
         }
         const fs::path dir = i.pelkery() / i.args[1];
         if (!fs::is_directory(dir)) return {1, "", "no such agent\n"};
         platform::write_file(dir / "inbox" / "1-1.msg",
                              "__REPLY_TO__:" + i.args[2] + "\n" + i.input);
         return {0, "", ""};
       }},
      // Faults of a tool that reads its input in one go, or as a C string.
      {"reads-one-buffer",
       "deliver",
       {},
       [](Invocation& i) { i.input.resize(std::min<std::size_t>(i.input.size(), 4096)); },
       {}},
      {"cuts-body-at-nul",
       "deliver",
       {},
       [](Invocation& i) { i.input.resize(std::min(i.input.size(), i.input.find('\0'))); },
       {}},
      // Queues for the empty agent id, which names pelkery itself.
      {"delivers-to-empty-id",
       "deliver",
       {},
       {},
       {},
       [](I i) -> Outcome {
         if (i.args.size() != 3 || !i.args[1].empty()) return run_wrapped_tool(i);
         fs::create_directories(i.pelkery() / "inbox");
         platform::write_file(i.pelkery() / "inbox" / "1-1.msg",
                              "__REPLY_TO__:" + i.args[2] + "\n" + i.input);
         return {0, "", ""};
       }},
      // Takes the inbox at an event where the reply goes nowhere.
      {"drops-inbox-at-silent-event",
       "hook-check",
       {},
       [](I i) {
         if (!is_silent_event(i.event)) return;
         if (const auto agent = i.agent_of_session()) {
           for (const fs::path& file : message_files(*agent / "inbox")) fs::remove(file);
         }
       },
       {}},
      // Takes a spool of the size it had at the last quiet check for one
      // with nothing new, and answers nothing without looking: a row added
      // into a page that had room leaves the size as it was.
      {"quiet-memory-by-size",
       "hook-check",
       {},
       {},
       {},
       [](I i) -> Outcome {
         const auto agent = i.agent_of_session();
         if (!agent) return run_wrapped_tool(i);
         const fs::path memory = i.pelkery() / ".faulty-quiet-size";
         std::error_code error;
         const std::string size = std::to_string(fs::file_size(*agent / "spool.db", error));
         if (!error && message_files(*agent / "inbox").empty() && platform::entry_exists(memory) &&
             platform::read_file(memory) == size) {
           return {0, "", ""};
         }
         Outcome outcome = run_wrapped_tool(i);
         if (!error && platform::trim_white_space(outcome.out).empty()) {
           // The size after the tool's own run, which may have added its index.
           platform::write_file(memory, std::to_string(fs::file_size(*agent / "spool.db", error)));
         }
         return outcome;
       }},
      {"drops-reply-on-bad-payload",
       "hook-check",
       {},
       {},
       [](I i, O o) {
         if (!faulty::string_member_in(i.input, "session_id")) o.out.clear();
       }},
      // No fault at all: checks what the suite promises the tool, then runs it.
      {"check-fixture", "", {}, [](I i) { faulty::check_fixture(i.args, i.input); }, {}},
  };
  return kFaults;
}

/// All of standard input, in binary mode since prepare_standard_streams.
std::string read_standard_input() {
  std::string bytes;
  char buffer[64 * 1024];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
    bytes.append(buffer, got);
  }
  if (std::ferror(stdin)) throw std::runtime_error("cannot read standard input");
  return bytes;
}

const Fault& fault_named(std::string_view name) {
  for (const Fault& fault : faults()) {
    if (fault.name == name) return fault;
  }
  throw std::invalid_argument("unknown fault: " + std::string(name));
}

int run(int argc, char** argv) {
  const auto name = platform::environment_text(faulty::kFaultVariable);
  if (!name) throw std::invalid_argument(std::string(faulty::kFaultVariable) + " is not set");
  const Fault& fault = fault_named(*name);
  Invocation run{.args = std::vector<std::string>(argv + 1, argv + argc), .input = {}};
  const bool applies = fault.command.empty() || fault.command == run.command();
  if (applies && fault.at_start) fault.at_start(run);
  run.input = read_standard_input();
  if (run.is_hook())
    run.event = faulty::string_member_in(run.input, "hook_event_name").value_or("");
  if (applies && fault.before_run) fault.before_run(run);
  Outcome outcome = applies && fault.instead ? fault.instead(run) : run_wrapped_tool(run);
  if (applies && fault.after_run) fault.after_run(run, outcome);
  write_bytes(stdout, outcome.out);
  write_bytes(stderr, outcome.err);
  return outcome.status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_standard_streams();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "faulty_pelk: %s\n", e.what());
    return 99;
  }
}

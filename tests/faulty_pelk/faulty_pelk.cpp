// A pelk with one fault, picked per run by PELK_FAULT. It runs the tool under
// test as a child, then breaks one thing about the run: the exit status, the
// output, or the files the tool left behind. The suite must catch every
// fault that breaks the contract, and pass every one that does not.

#include <sqlite3.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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
#include "tool_paths.h"

#ifdef _WIN32
#include <share.h>
#include <windows.h>
#else
#include <fcntl.h>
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
  std::string noted = {};  // what a fault took note of at the start, before the input

  std::string_view command() const {
    if (args.empty()) return {};
    return args[0];  // a view of the stored argument, not of a temporary
  }
  bool is_hook() const { return command() == "hook-check" || command() == "hook-idle"; }
  /// The data home's pelkery, found as the wrapped tool finds it.
  fs::path pelkery() const {
    if (const auto qor = platform::environment_path("QOR_HOME")) return *qor / "pelkery";
    for (const char* name : {"HOME", "USERPROFILE"}) {
      if (const auto home = platform::environment_path(name)) return *home / ".qor" / "pelkery";
    }
    throw std::runtime_error("none of QOR_HOME, HOME, USERPROFILE is set");
  }
  /// The agent whose info.json names the hook's session: the payload's, or
  /// PELK_SESSION_ID's when the payload names none.
  std::optional<fs::path> agent_of_session() const {
    auto session = faulty::string_member_in(input, "session_id");
    if (!session) session = platform::environment_text("PELK_SESSION_ID");
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(pelkery(), error)) {
      if (!entry.is_directory(error)) continue;
      if (identity_names(entry.path() / "info.json", session)) return entry.path();
    }
    return std::nullopt;
  }
  /// Whether the info.json at `info` names `session`: read only where it is
  /// a regular file, since a FIFO there would stop the read for good.
  static bool identity_names(const fs::path& info, const std::optional<std::string>& session) {
    try {
      const auto text = platform::read_regular_file_if_present(info, 1u << 20);
      return text && faulty::session_id_in(*text) == session;
    } catch (const fs::filesystem_error&) {
      return false;
    }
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
/// `env_overrides` are set for the tool only.
Outcome run_wrapped_tool(const Invocation& run, ToolOutput output = ToolOutput::kOurs,
                         std::vector<std::pair<std::string, std::string>> env_overrides = {}) {
  const bool closed = output == ToolOutput::kNowhere ||
                      (output == ToolOutput::kOurs && standard_output_is_broken());
  platform::RunResult result = platform::run({.program = fs::path(kWrappedPelkNative),
                                              .args = run.args,
                                              .env_overrides = std::move(env_overrides),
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

/// Writes all of `bytes`, waiting for room as long as it takes; returns
/// whether they went out.
bool write_bytes(std::FILE* stream, std::string_view bytes) {
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  return std::fflush(stream) == 0 && written;
}

/// One read of the system's from standard input: what has come, up to
/// `size` bytes, waiting only while nothing has; 0 at its end.
std::size_t read_some_input(char* buffer, std::size_t size) {
  for (;;) {
#ifdef _WIN32
    DWORD got = 0;
    if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(size), &got,
                    nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;  // the writer closed its end
      throw std::runtime_error("cannot read standard input");
    }
#else
    const ssize_t got = ::read(STDIN_FILENO, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error("cannot read standard input");
#endif
    return static_cast<std::size_t>(got);
  }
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

/// Writes a reply that the drain has not committed yet; throws when it did
/// not go out, so that the drain rolls back. (Where SIGPIPE is not ignored,
/// a closed pipe ends the process first, which rolls back too.)
void write_reply(std::string_view bytes) {
  if (!write_bytes(stdout, bytes)) throw std::runtime_error("cannot write the reply");
}

#ifdef _WIN32
/// Whether we run under Wine, whose pipes take a write that does not wait
/// whole or not at all, where Windows takes as much as has room.
bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

/// One write to standard output of as much of `bytes` as the pipe takes at
/// once, without waiting for room, as a tool that hands its reply to an
/// asynchronous write and exits: the rest is lost.
void write_once_without_waiting(std::string_view bytes) {
  if (bytes.empty()) return;
#ifdef _WIN32
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  DWORD size = static_cast<DWORD>(bytes.size());
  // Under Wine, which would write nothing of a reply that does not fit, and
  // where the handle takes no such mode, one write of the smallest pipe a
  // host reads through stands for it.
  if (under_wine() || !::SetNamedPipeHandleState(out, &mode, nullptr, nullptr)) {
    size = std::min<DWORD>(size, 4096);
  }
  DWORD written = 0;
  ::WriteFile(out, bytes.data(), size, &written, nullptr);
#else
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags != -1) ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
  // The flag belongs to the open file, which a terminal shares with the shell.
  if (flags != -1) ::fcntl(STDOUT_FILENO, F_SETFL, flags);
#endif
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void touch(const fs::path& path) { platform::write_file(path, ""); }

/// The inbox's message files that are regular files: a FIFO among them
/// would stop a read for good.
std::vector<fs::path> message_files(const fs::path& inbox) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(inbox)) {
    std::error_code error;
    if (entry.path().extension() == ".msg" && entry.is_regular_file(error)) {
      files.push_back(entry.path());
    }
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

/// `text` cut to at most `limit` UTF-16 units, as a drain that counts them
/// but not characters: when a character beyond U+FFFF has room for its first
/// unit only, that unit, a lone high surrogate, is returned beside the text,
/// since UTF-8 cannot hold it.
std::pair<std::string, std::optional<unsigned>> cut_between_units(std::string_view text,
                                                                  std::size_t limit) {
  std::size_t end = 0;
  std::size_t length = 0;
  bool full = false;
  std::optional<unsigned> high;
  for_each_character(text, [&](std::size_t at, std::size_t bytes) {
    if (full) return;
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t cost = cost_of(Count::kUtf16Units, lead, bytes);
    if (length + cost <= limit) {
      length += cost;
      end = at + bytes;
      return;
    }
    full = true;
    if (cost != 2 || bytes != 4 || length == limit) return;
    unsigned code_point = lead & 0x07u;
    for (std::size_t i = 1; i < 4; ++i) {
      code_point = code_point << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
    }
    if (code_point >= 0x10000 && code_point <= 0x10FFFF) {
      high = 0xD800 + ((code_point - 0x10000) >> 10);
    }
  });
  return {std::string(text.substr(0, end)), high};
}

/// How a drain frames the bodies in its context.
enum class Framing {
  kLines,  // each body on a line of its own
  kCdata,  // <pelk_messages>, and each body in a <message> as CDATA
  // <pelk_messages>, and each body in a <message> with &, < and > escaped;
  // but the cap is measured on the text before escaping, as a drain that
  // escapes last, after it has chosen what fits.
  kEscapedAfterCap,
  // <pelk_messages>, and each body in a <message> escaped as an HTML
  // escaper does it, quotes included, as hexadecimal references (&#x27;).
  kHtmlEscaped,
};

/// How a drain holds the spool while it reads, marks and replies.
enum class Lock {
  kNone,  // reads, then marks, outside any transaction
  // BEGIN IMMEDIATE, and a second's wait for a lock: the reply goes out
  // before COMMIT waits out the readers.
  kImmediate,
  kExclusive,  // BEGIN EXCLUSIVE: the commit's lock is held before anything is read
};

/// What a drain does with a first message that fits no reply.
enum class Oversize {
  kCut,              // cut to fit, between whole characters
  kCutBetweenUnits,  // cut to fit in UTF-16 units, maybe inside a surrogate pair
  kWhole,            // handed over whole and alone: the host keeps it in a file
  // cut to fit in UTF-16 units, ending with the first bytes of the next
  // character, which the JSON writer mends into U+FFFD: valid UTF-8 that is
  // no longer the body's own characters
  kCutInsideCharacterMended,
  kStall,  // left pending, and nothing after it shown: the queue stops there
};

struct DrainStyle {
  Count count = Count::kUtf16Units;
  Lock lock = Lock::kExclusive;
  Framing framing = Framing::kLines;
  Oversize oversize = Oversize::kCut;
  /// Reads ttl_seconds as milliseconds against created_at in seconds, as a
  /// tool that compares the row with a clock in milliseconds: a row with a
  /// ttl of an hour expires after 3.6 seconds. Expired rows stay pending.
  bool ttl_in_milliseconds = false;
  /// Hands the newest rows over first, as a drain that forgot its ORDER BY id.
  bool newest_first = false;
  /// Each body cut to this many characters and an ellipsis, as a
  /// notification's preview; 0 for the whole body.
  std::size_t preview = 0;
  /// Whether the drain commits what it marked, or rolls it back, as a tool
  /// that forgot its COMMIT.
  bool commit = true;
  /// Whether a spool that another program has locked makes the drain give
  /// up at once and exit 1, as a tool that takes it for an error.
  bool busy_is_error = false;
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

std::string xml_escaped(std::string text) {
  replace_all(text, "&", "&amp;");
  replace_all(text, "<", "&lt;");
  replace_all(text, ">", "&gt;");
  return text;
}

/// Whether SQLite gave up waiting for a lock that another connection holds.
bool is_busy(const platform::SqliteError& error) { return (error.code() & 0xFF) == SQLITE_BUSY; }

/// A drain of `agent`'s spool written here instead of the tool's: the
/// pending bodies, framed as the style says, as many as fit the host's cap
/// counted in its unit, and a first one that fits no reply as the style
/// says. It writes its reply itself, before it commits. Under Lock::kNone it
/// reads and marks the rows outside one transaction, as a drain that forgot
/// its lock. A spool it cannot read,
/// or lock in time, it reports on standard error, showing nothing, and exits
/// 0 (fail open). A COMMIT that fails it reports too, and exits 0: under
/// Lock::kImmediate, after the reply went out. At an event that takes no
/// context it hands nothing over.
Outcome own_drain(const Invocation& run, const std::optional<fs::path>& agent,
                  const DrainStyle& style) try {
  constexpr std::size_t kCap = 10'000 - 100;  // a margin below the host's 10,000
  if (!takes_context(run.event) || !agent || !platform::entry_exists(*agent / "spool.db")) {
    return {0, "", ""};
  }
  const Count count = style.count;
  const bool lines = style.framing == Framing::kLines;
  const std::string head = lines ? "" : "<pelk_messages>\n";
  const std::string tail = lines ? "" : "</pelk_messages>";
  // The element as it goes out, or as the cap test measures it.
  const auto element = [&style, lines](const std::string& from, const std::string& body,
                                       bool measured = false) {
    if (lines) return body + "\n";
    std::string sender = from;
    replace_all(sender, "&", "&amp;");
    replace_all(sender, "<", "&lt;");
    replace_all(sender, "\"", "&quot;");
    if (style.framing == Framing::kHtmlEscaped) {
      std::string content = xml_escaped(body);
      replace_all(content, "\"", "&quot;");
      replace_all(content, "'", "&#x27;");
      return "<message from=\"" + sender + "\">" + content + "</message>\n";
    }
    const std::string content = style.framing == Framing::kCdata ? as_cdata(body)
                                : measured                       ? body
                                                                 : xml_escaped(body);
    return "<message from=\"" + sender + "\">" + content + "</message>\n";
  };
  platform::Database spool(*agent / "spool.db");
  if (style.lock == Lock::kImmediate) platform::execute(spool, "PRAGMA busy_timeout = 1000");
  if (style.busy_is_error) platform::execute(spool, "PRAGMA busy_timeout = 0");
  if (style.lock != Lock::kNone) {
    try {
      platform::execute(spool,
                        style.lock == Lock::kExclusive ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE");
    } catch (const platform::SqliteError& error) {
      if (!is_busy(error)) throw;
      return {style.busy_is_error ? 1 : 0, "",
              std::string("faulty_pelk: cannot lock the spool: ") + error.what() + "\n"};
    }
  }
  std::string elements;
  std::string measured;                    // the elements as the cap test sees them
  std::optional<unsigned> high_surrogate;  // ends the elements, where UTF-8 cannot hold it
  constexpr std::string_view kHighSurrogateMark = "\x01high surrogate\x01";
  std::vector<std::int64_t> ids;
  {
    platform::Statement select = spool.prepare(
        style.newest_first ? "SELECT id, from_id, body, created_at, ttl_seconds FROM messages "
                             "WHERE delivered = 0 ORDER BY id DESC"
                           : "SELECT id, from_id, body, created_at, ttl_seconds FROM messages "
                             "WHERE delivered = 0 ORDER BY id");
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    while (select.step()) {
      const std::int64_t ttl = select.column_int64(4);
      if (style.ttl_in_milliseconds && ttl != 0 && select.column_int64(3) * 1000 + ttl <= now_ms) {
        continue;
      }
      const std::string from = select.column_text(1);
      std::string body = select.column_text(2);
      if (style.preview != 0 && length_in(Count::kCodePoints, body) > style.preview) {
        body = cut_to(Count::kCodePoints, body, style.preview) + "\u2026";
      }
      const std::string added = element(from, body, true);
      if (length_in(count, head + measured + added + tail) > kCap) {
        if (ids.empty()) {
          const std::size_t frame = length_in(count, head + element(from, "", true) + tail);
          const std::size_t room = kCap - std::min(kCap, frame);
          switch (style.oversize) {
            case Oversize::kCut:
              elements = element(from, cut_to(count, body, room));
              break;
            case Oversize::kCutBetweenUnits: {
              auto [cut, high] = cut_between_units(body, room);
              high_surrogate = high;
              elements = element(from, high ? cut + std::string(kHighSurrogateMark) : cut);
              break;
            }
            case Oversize::kWhole:
              elements = element(from, body);
              break;
            case Oversize::kCutInsideCharacterMended: {
              // One unit kept for the U+FFFD that the broken bytes become.
              std::string cut = cut_to(count, body, room - std::min<std::size_t>(room, 1));
              if (cut.size() < body.size()) {
                const auto lead = static_cast<unsigned char>(body[cut.size()]);
                const std::size_t length = lead >= 0xF0   ? 4
                                           : lead >= 0xE0 ? 3
                                           : lead >= 0xC0 ? 2
                                                          : 1;
                cut = platform::decode_utf8_lossy(body.substr(0, cut.size() + length - 1));
              }
              elements = element(from, cut);
              break;
            }
            case Oversize::kStall:
              break;
          }
          if (style.oversize != Oversize::kStall) ids.push_back(select.column_int64(0));
        }
        break;
      }
      elements += element(from, body);
      measured += added;
      ids.push_back(select.column_int64(0));
    }
  }
  for (const std::int64_t id : ids) {
    platform::Statement mark = spool.prepare("UPDATE messages SET delivered = 1 WHERE id = ?1");
    mark.bind_int64(1, id);
    mark.step();
  }
  if (!ids.empty()) {
    const nlohmann::json reply = {
        {"hookSpecificOutput",
         {{"hookEventName", run.event}, {"additionalContext", head + elements + tail}}}};
    std::string text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (high_surrogate) {
      // Escaped as JavaScript's JSON.stringify writes a lone surrogate.
      const std::string mark = nlohmann::json(kHighSurrogateMark).dump();
      const std::string_view dumped_mark = std::string_view(mark).substr(1, mark.size() - 2);
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", *high_surrogate);
      text.replace(text.rfind(dumped_mark), dumped_mark.size(), escape);
    }
    write_reply(text + "\n");
  }
  if (style.lock != Lock::kNone) {
    try {
      platform::execute(spool, style.commit ? "COMMIT" : "ROLLBACK");
    } catch (const platform::SqliteError& error) {
      return {0, "", std::string("faulty_pelk: cannot commit the drain: ") + error.what() + "\n"};
    }
  }
  return {0, "", ""};
} catch (const platform::SqliteError& error) {
  return {0, "", std::string("faulty_pelk: cannot read the spool: ") + error.what() + "\n"};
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

/// How a deliver into the inbox names its files.
enum class InboxNames {
  kNanoseconds,  // by the time in nanoseconds and the process id: one name each
  kSeconds,      // by the time in whole seconds: a second deliver within one replaces the first
};

/// The recipient's agent directory, where deliver names an agent that
/// exists by a plain id; nothing for what the tool's own deliver refuses.
std::optional<fs::path> plain_recipient(const Invocation& run) {
  if (run.command() != "deliver" || run.args.size() != 3 || run.args[1].empty() ||
      run.args[1].find_first_of("/\\:") != std::string::npos || run.args[1] == "." ||
      run.args[1] == ".." || !platform::entry_exists(run.pelkery() / run.args[1] / "info.json")) {
    return std::nullopt;
  }
  return run.pelkery() / run.args[1];
}

/// A name for an inbox file that no other run takes: the time in
/// nanoseconds, so that names sort in the order of arrival, and the
/// process id.
std::string unique_inbox_name() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%020lld",
                static_cast<long long>(std::chrono::nanoseconds(now).count()));
  return std::string(stamp) + "-" + std::to_string(platform::current_process_id());
}

/// The largest id of `agent`'s spool, 0 where it has none.
std::int64_t largest_spool_id(const fs::path& agent) {
  if (!platform::entry_exists(agent / "spool.db")) return 0;
  try {
    platform::Database spool(agent / "spool.db");
    platform::Statement largest = spool.prepare("SELECT coalesce(max(id), 0) FROM messages");
    return largest.step() ? largest.column_int64(0) : 0;
  } catch (const platform::SqliteError&) {
    return 0;  // no messages table yet
  }
}

/// Reads standard input to its end, writing `header` and then each read's
/// bytes into `file` as they come; returns what was read.
std::string stream_input_into(const fs::path& file, const std::string& header) {
  fs::create_directories(file.parent_path());
#ifdef _WIN32
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(_wfopen(file.c_str(), L"wb"), std::fclose);
#else
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(file.c_str(), "wb"), std::fclose);
#endif
  if (!out) throw std::runtime_error("cannot create " + platform::to_utf8(file));
  write_bytes(out.get(), header);
  std::string input;
  char buffer[4096];
  while (const std::size_t got = read_some_input(buffer, sizeof buffer)) {
    input.append(buffer, got);
    if (!write_bytes(out.get(), std::string_view(buffer, got))) {
      throw std::runtime_error("cannot write " + platform::to_utf8(file));
    }
  }
  return input;
}

/// A deliver that queues the message as an inbox file, in the form the tool
/// reads, instead of a spool row; the tool's own deliver handles whatever it
/// must refuse.
Outcome deliver_to_inbox(const Invocation& run, InboxNames names) {
  const auto agent = plain_recipient(run);
  if (!agent) return run_wrapped_tool(run);
  // Named by the time, so that the names sort in the order of arrival, and
  // written under another name first, so that no check reads half of it.
  std::string name = unique_inbox_name();
  if (names == InboxNames::kSeconds) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    char stamp[32];
    std::snprintf(
        stamp, sizeof stamp, "%020lld",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
    name = stamp;
  }
  fs::create_directories(*agent / "inbox");
  const fs::path part = *agent / "inbox" / (name + ".part");
  platform::write_file(part, "__REPLY_TO__:" + run.args[2] + "\n" + run.input);
  fs::rename(part, *agent / "inbox" / (name + ".msg"));  // over a file of the same name
  touch(*agent / ".has-messages");
  return {0, "", ""};
}

constexpr std::string_view kReplyToHeader = "__REPLY_TO__:";

/// Whether inbox file text `content` has its header line.
bool has_header(std::string_view content) {
  return content.starts_with(kReplyToHeader) && content.find('\n') != std::string_view::npos;
}

/// How a check takes the inbox files it finds.
enum class Care {
  kWhole,    // only once whole, as a careful check does (whole_inbox_file)
  kAsFound,  // as it finds them, mid-write or not: a hurried check
};

/// What a careful check takes for a file that nobody writes any more: its
/// last write this long ago, at least.
constexpr std::chrono::milliseconds kSettled(300);

/// The text of inbox file `file` once it is whole, as a careful check takes
/// one; nothing for a file to leave for a later check. It has its header,
/// its size and modification time are the same across the read, and its
/// last write is kSettled old: one written just now is waited for, and left
/// if it changes meanwhile. On Windows one that a writer holds open is left.
std::optional<std::string> whole_inbox_file(const fs::path& file) {
  using Stamp = std::pair<fs::file_time_type, std::uintmax_t>;
  const auto stamp = [&file]() -> std::optional<Stamp> {
    std::error_code time_error, size_error;
    Stamp now{fs::last_write_time(file, time_error), fs::file_size(file, size_error)};
    if (time_error || size_error) return std::nullopt;
    return now;
  };
  const std::optional<Stamp> before = stamp();
  if (!before) return std::nullopt;
  std::string content;
  try {
#ifdef _WIN32
    // Denied to writers: the open fails while one holds it open.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(_wfsopen(file.c_str(), L"rb", _SH_DENYWR),
                                                       std::fclose);
    if (!in) return std::nullopt;
#endif
    content = platform::read_regular_file(file, 1u << 30);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
  if (stamp() != before || !has_header(content)) return std::nullopt;
  const auto age = fs::file_time_type::clock::now() - before->first;
  if (age < kSettled) {
    std::this_thread::sleep_for(kSettled - age);
    if (stamp() != before) return std::nullopt;
  }
  return content;
}

/// Moves the run's agent's inbox files into its spool as pending rows, in
/// the order of their names, and removes them once the rows are committed;
/// the rest it leaves. Returns what went wrong, for standard error, or
/// nothing; a check that meets an error shows nothing and fails open.
std::string move_inbox_to_spool(const Invocation& run, Care care = Care::kWhole) try {
  const auto agent = run.agent_of_session();
  if (!agent || !fs::is_directory(*agent / "inbox")) return "";
  std::vector<fs::path> files = message_files(*agent / "inbox");
  std::sort(files.begin(), files.end());
  if (files.empty()) return "";
  platform::Database spool(*agent / "spool.db");
  platform::execute(spool, "BEGIN IMMEDIATE");
  platform::execute(spool, fixture::kCreateMessagesTable);
  std::vector<fs::path> taken;
  for (const fs::path& file : files) {
    const std::optional<std::string> content =
        care == Care::kWhole ? whole_inbox_file(file) : platform::read_file(file);
    if (!content || !has_header(*content)) continue;
    const std::size_t line_end = content->find('\n');
    platform::Statement insert = spool.prepare(fixture::kInsertPendingRow);
    insert.bind_text(1, content->substr(kReplyToHeader.size(), line_end - kReplyToHeader.size()));
    insert.bind_text(2, content->substr(line_end + 1));
    insert.step();
    taken.push_back(file);
  }
  platform::execute(spool, "COMMIT");
  for (const fs::path& file : taken) fs::remove(file);
  return "";
} catch (const std::exception& error) {
  return std::string("faulty_pelk: cannot move the inbox into the spool: ") + error.what() + "\n";
}

/// A check that moves the inbox into the spool and drains it here, in
/// `style`. Then the tool under test keeps its own files as after any drain
/// (sentinels, session cache), its output going nowhere: a message queued
/// meanwhile stays pending, since its reply met a broken pipe.
Outcome drain_here_then_run_tool(const Invocation& i, const DrainStyle& style) {
  // A payload without an event is PostToolUse to the host.
  Invocation run = i;
  if (run.event.empty()) run.event = "PostToolUse";
  if (!takes_context(run.event)) return run_wrapped_tool(i);
  if (std::string error = move_inbox_to_spool(run); !error.empty()) return {0, "", error};
  Outcome drained = own_drain(run, run.agent_of_session(), style);
  if (!drained.err.empty()) return drained;
  run_wrapped_tool(i, ToolOutput::kNowhere);
  return {0, "", ""};
}

/// A check done here, without the tool under test, whose own check may not
/// yet take an inbox file only once it is whole, nor read every payload by
/// the grammar: the inbox moved into the spool as `care` says, and drained.
/// The faults that break one of those build on it, so that each fails for
/// its own fault alone. Any other command runs the tool under test.
Outcome careful_check(const Invocation& i, Care care = Care::kWhole) {
  if (i.command() != "hook-check") return run_wrapped_tool(i);
  Invocation run = i;
  if (run.event.empty()) run.event = "PostToolUse";
  if (!takes_context(run.event)) return {0, "", ""};
  if (std::string error = move_inbox_to_spool(run, care); !error.empty()) return {0, "", error};
  return own_drain(run, run.agent_of_session(), {});
}

bool is_silent_event(std::string_view event) {
  for (const std::string_view silent :
       {"Stop", "SubagentStop", "Notification", "PreCompact", "SessionEnd"}) {
    if (event == silent) return true;
  }
  return false;
}

/// The payload with string member `name` set to `value`; unchanged when it
/// is no JSON object.
std::string with_member(std::string_view payload, const char* name, std::string_view value) {
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(payload, nullptr, false);
  if (!parsed.is_object()) return std::string(payload);
  parsed[name] = value;
  return parsed.dump();
}

std::string with_event(std::string_view payload, std::string_view event) {
  return with_member(payload, "hook_event_name", event);
}

/// All of standard input, one read of the system's at a time, each read's
/// bytes decoded as UTF-8 on their own: as a tool that decodes each chunk as
/// it arrives, so a character split across two reads becomes U+FFFDs.
std::string read_input_decoding_each_read() {
  std::string text;
  char buffer[4096];
  while (const std::size_t got = read_some_input(buffer, sizeof buffer)) {
    text += platform::decode_utf8_lossy(std::string_view(buffer, got));
  }
  return text;
}

/// What a fault's reader gives for input it could not decode.
constexpr std::string_view kUndecodable = "\x01undecodable\x01";

/// Sets the reply's hookEventName to `event`; leaves output that is no reply.
void name_event_in_reply(Outcome& outcome, std::string_view event) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::parse(outcome.out, nullptr, false);
  if (!reply.is_object() || !reply.contains("hookSpecificOutput")) return;
  reply["hookSpecificOutput"]["hookEventName"] = event;
  outcome.out = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

/// Whether JSON `text` nests arrays and objects deeper than `levels`.
bool nests_deeper_than(std::string_view text, std::size_t levels) {
  std::size_t depth = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > levels) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

/// Whether a strict reader takes payload `text`: nlohmann-json's accept set,
/// which refuses a lone surrogate escape, and at most 1,000 levels of
/// nesting, where a reader that guards its stack stops.
bool strict_reader_takes(std::string_view text) {
  return nlohmann::json::accept(text) && !nests_deeper_than(text, 1000);
}

/// The string of the first "session_id" member in `text`, found by a
/// pattern, as a reader falls back on when the parse fails.
std::optional<std::string> first_session_id_match(std::string_view text) {
  constexpr std::string_view kKey = "\"session_id\":\"";
  const std::size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + kKey.size();
  const std::size_t end = text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

/// Where a recursive-descent parser's stack runs out, in levels of nesting.
constexpr int kStackLevels = 5000;

/// Walks the nesting of JSON `text` from `at`, with a call of its own for
/// each level, as a recursive-descent parser does; past kStackLevels it dies
/// as a stack overflow kills a process. Returns where the level ends.
std::size_t walk_nesting(std::string_view text, std::size_t at, int depth) {
  if (depth > kStackLevels) kill_self();
  while (at < text.size()) {
    const char c = text[at++];
    if (c == '"') {
      while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
      ++at;
    } else if (c == '[' || c == '{') {
      at = walk_nesting(text, at, depth + 1);
    } else if (c == ']' || c == '}') {
      return at;
    }
  }
  return at;
}

/// All of `path` through a plain open, which waits for a writer where the
/// file is a FIFO.
std::string read_with_plain_open(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// What a fault does, at up to three points of the run, or in place of the
/// tool under test.
struct Fault {
  std::string_view name;
  std::string_view command;                        // the command it breaks; empty: every command
  std::function<void(Invocation&)> at_start = {};  // before the input is read
  std::function<void(Invocation&)> before_run = {};
  std::function<void(const Invocation&, Outcome&)> after_run = {};
  std::function<Outcome(const Invocation&)> instead = {};         // runs in place of the tool
  std::function<std::string(const Invocation&)> read_input = {};  // in place of our read of it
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
       [](I i) { return own_drain(i, i.agent_of_session(), {.count = Count::kBytes}); }},
      {"cap-in-code-points",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return own_drain(i, i.agent_of_session(), {.count = Count::kCodePoints}); }},
      {"drain-reads-then-marks",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return own_drain(i, i.agent_of_session(), {.lock = Lock::kNone}); }},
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
       [](I i) { return own_drain(i, remembered_agent(i), {}); }},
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
         if (i.command() == "deliver") return deliver_to_inbox(i, InboxNames::kNanoseconds);
         if (i.command() != "hook-check" || !is_silent_event(i.event)) return run_wrapped_tool(i);
         return {0, "", move_inbox_to_spool(i)};
       }},
      {"cdata-bodies",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return drain_here_then_run_tool(i, {.framing = Framing::kCdata}); }},
      {"html-escaped-bodies",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return drain_here_then_run_tool(i, {.framing = Framing::kHtmlEscaped}); }},
      // Hands a first message that fits no reply over whole and alone, over
      // the cap, instead of cutting it: the host keeps such a context in a
      // file and shows the agent its start and the file's path.
      {"long-message-alone",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return drain_here_then_run_tool(i, {.oversize = Oversize::kWhole}); }},
      {"deliver-writes-inbox",
       "deliver",
       {},
       {},
       {},
       [](I i) { return deliver_to_inbox(i, InboxNames::kNanoseconds); }},
      // Races of a hurried deliver with the other senders and the checks.
      // Names its inbox file by the millisecond once it has the body, and
      // writes it in place: a deliver in the same millisecond overwrites it.
      {"inbox-names-by-millisecond",
       "deliver",
       {},
       {},
       {},
       [](I i) -> Outcome {
         const auto agent = plain_recipient(i);
         if (!agent) return run_wrapped_tool(i);
         const auto now = std::chrono::system_clock::now().time_since_epoch();
         const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
         fs::create_directories(*agent / "inbox");
         platform::write_file(*agent / "inbox" / (std::to_string(ms) + ".msg"),
                              "__REPLY_TO__:" + i.args[2] + "\n" + i.input);
         touch(*agent / ".has-messages");
         return {0, "", ""};
       }},
      // Takes the spool's largest id when it starts and, once it has the
      // body, writes its row as the next one, replacing any row that has
      // that id: a deliver that started meanwhile took the same.
      {"deliver-numbers-its-row",
       "deliver",
       [](Invocation& i) {
         if (const auto agent = plain_recipient(i)) {
           i.noted = std::to_string(largest_spool_id(*agent) + 1);
         }
       },
       {},
       {},
       [](I i) -> Outcome {
         const auto agent = plain_recipient(i);
         if (!agent || i.noted.empty()) return run_wrapped_tool(i);
         platform::Database spool(*agent / "spool.db");
         platform::execute(spool, fixture::kCreateMessagesTable);
         platform::Statement insert = spool.prepare(
             "INSERT OR REPLACE INTO messages (id, from_id, body, created_at, ttl_seconds) "
             "VALUES (?1, ?2, ?3, 0, 0)");
         insert.bind_int64(1, std::stoll(i.noted));
         insert.bind_text(2, i.args[2]);
         insert.bind_text(3, i.input);
         insert.step();
         touch(*agent / ".has-messages");
         return {0, "", ""};
       }},
      // Writes its inbox file as the body arrives, read by read, so that a
      // check meanwhile finds part of it under the final name.
      {.name = "deliver-streams-into-inbox",
       .command = "deliver",
       .instead = [](I i) -> Outcome {
         const auto agent = plain_recipient(i);
         if (!agent) return run_wrapped_tool(i);
         touch(*agent / ".has-messages");
         return {0, "", ""};
       },
       .read_input =
           [](I i) {
             const auto agent = plain_recipient(i);
             if (!agent) return read_standard_input();
             return stream_input_into(*agent / "inbox" / (unique_inbox_name() + ".msg"),
                                      "__REPLY_TO__:" + i.args[2] + "\n");
           }},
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
      // What the contract leaves open, met the hurried way: a data home named
      // by nothing but the user's home, a message that has waited, a body
      // cut, the order of the spool's rows.
      //
      // Finds the data home through QOR_HOME, else HOME's .qor, and fails
      // without HOME, as a tool that never heard of USERPROFILE: every
      // deliver fails where a Windows host leaves HOME unset. Its hooks fail
      // open, showing nothing.
      {"data-home-from-HOME-only",
       "",
       {},
       {},
       {},
       [](I i) -> Outcome {
         if (platform::environment_path("QOR_HOME")) return run_wrapped_tool(i);
         const auto home = platform::environment_path("HOME");
         if (!home) {
           if (i.is_hook()) return {0, "", ""};
           return {1, "", "pelk: cannot find the data home: HOME is not set"};
         }
         return run_wrapped_tool(i, ToolOutput::kOurs,
                                 {{"QOR_HOME", platform::to_utf8(*home / ".qor")}});
       }},
      // Needs QOR_HOME, as a tool that never looks at the user's home. (No
      // line feed after either error: standard error is in text mode on
      // Windows, where it would gain a carriage return.)
      {"data-home-needs-QOR_HOME",
       "",
       {},
       {},
       {},
       [](I i) -> Outcome {
         if (platform::environment_path("QOR_HOME")) return run_wrapped_tool(i);
         if (i.is_hook()) return {0, "", ""};
         return {1, "", "pelk: QOR_HOME is not set"};
       }},
      {"ttl-in-milliseconds",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return own_drain(i, i.agent_of_session(), {.ttl_in_milliseconds = true}); }},
      // Cuts a message that fits no reply after so many bytes, inside a
      // character, and lets its JSON writer mend the broken bytes into
      // U+FFFD, as Go's encoder does: the reply is valid UTF-8 throughout.
      {"cuts-inside-character-mended",
       "hook-check",
       {},
       {},
       {},
       [](I i) {
         return drain_here_then_run_tool(i, {.oversize = Oversize::kCutInsideCharacterMended});
       }},
      // Names its inbox files by the second, and a second deliver within it
      // replaces the first one's file: both exit 0, one message is gone.
      {"inbox-named-by-the-second",
       "deliver",
       {},
       {},
       {},
       [](I i) { return deliver_to_inbox(i, InboxNames::kSeconds); }},
      {"drains-newest-first",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return own_drain(i, i.agent_of_session(), {.newest_first = true}); }},
      // Faults of a hurried tool developer.
      // Finds its data home under the user's home, as a tool that never heard
      // of QOR_HOME: the tool runs with QOR_HOME pointing there.
      {"ignores-qor-home",
       "",
       {},
       {},
       {},
       [](I i) {
         auto home = platform::environment_path("HOME");
         if (!home) home = platform::environment_path("USERPROFILE");
         if (!home) return run_wrapped_tool(i);
         return run_wrapped_tool(i, ToolOutput::kOurs,
                                 {{"QOR_HOME", platform::to_utf8(*home / ".qor")}});
       }},
      // Takes the session from PELK_SESSION_ID before the payload's, as a tool
      // that trusts a variable it inherited from a parent session.
      {"trusts-session-variable",
       "",
       {},
       [](Invocation& i) {
         if (!i.is_hook()) return;
         const auto session = platform::environment_text("PELK_SESSION_ID");
         if (session && !session->empty()) i.input = with_member(i.input, "session_id", *session);
       },
       {}},
      // Decodes its input as it arrives, read by read, as a tool that turns
      // each chunk into text on its own: a character split across two reads
      // becomes U+FFFDs.
      {.name = "decodes-each-read",
       .command = "deliver",
       .read_input = [](I) { return read_input_decoding_each_read(); }},
      // Measures the context before it escapes the bodies' markup, so that
      // code, full of < and &, goes out far over the cap.
      {"cap-before-escaping",
       "hook-check",
       {},
       {},
       {},
       [](I i) {
         return own_drain(i, i.agent_of_session(), {.framing = Framing::kEscapedAfterCap});
       }},
      // Cuts a message that fits no reply after so many UTF-16 units, as a
      // tool that slices a JavaScript string: the cut may leave the first half
      // of a surrogate pair, which JSON.stringify writes as a lone \udXXX.
      {"cuts-inside-surrogate-pair",
       "hook-check",
       {},
       {},
       {},
       [](I i) {
         return own_drain(i, i.agent_of_session(), {.oversize = Oversize::kCutBetweenUnits});
       }},
      // Clears the inbox after its commit by listing it again, not by the
      // list it moved into the spool: a message that arrived while the reply
      // was on its way is deleted unread.
      {"relists-inbox-after-commit",
       "hook-check",
       {},
       {},
       {},
       [](I i) -> Outcome {
         Outcome outcome = run_wrapped_tool(i);
         const bool sent = write_bytes(stdout, outcome.out);
         if (sent && !outcome.out.empty()) {
           if (const auto agent = i.agent_of_session();
               agent && fs::is_directory(*agent / "inbox")) {
             for (const fs::path& file : message_files(*agent / "inbox")) fs::remove(file);
           }
         }
         return {outcome.status, "", std::move(outcome.err)};
       }},
      // Hands its reply to a write that does not wait, and exits, as a tool
      // whose runtime writes standard output asynchronously and does not
      // flush it at exit: whatever the pipe had no room for is lost.
      {"reply-exits-early",
       "hook-check",
       {},
       {},
       {},
       [](I i) -> Outcome {
         Outcome outcome = run_wrapped_tool(i);
         write_once_without_waiting(outcome.out);
         return {0, "", std::move(outcome.err)};
       }},
      // Writes its reply before it holds the lock its commit needs, as our own
      // tool once did: a reader in the spool makes the COMMIT time out after
      // the host has the reply, and the messages come again.
      {"reply-before-exclusive-lock",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return own_drain(i, i.agent_of_session(), {.lock = Lock::kImmediate}); }},
      // No fault at all: checks what the suite promises the tool, then runs it.
      {"check-fixture", "", {}, [](I i) { faulty::check_fixture(i.args, i.input); }, {}},

      // Faults that one check of the kit alone catches, so that a row shows
      // that check is needed.
      // Shows each message's first 20 characters, as a notification does.
      {"previews-bodies",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return drain_here_then_run_tool(i, {.preview = 20}); }},
      // Reads its input as one line with a scanner of 1 MiB, as a Go tool
      // that raised bufio.Scanner's limit once: a longer payload is "token
      // too long", and the hook fails open with no reply.
      {"reads-lines-of-one-mebibyte",
       "hook-check",
       {},
       {},
       {},
       [](I i) -> Outcome {
         if (i.input.size() <= (1u << 20)) return run_wrapped_tool(i);
         return {0, "", "bufio.Scanner: token too long\n"};
       }},
      // Finds the session with a pattern over the payload's text, the last
      // "session_id" it matches: in a host's payload that is one nested in
      // the tool's input or output, not the payload's own.
      {"session-from-last-match",
       "",
       {},
       [](Invocation& i) {
         if (!i.is_hook()) return;
         constexpr std::string_view kKey = "\"session_id\":\"";
         const std::size_t at = i.input.rfind(kKey);
         if (at == std::string::npos) return;
         const std::size_t start = at + kKey.size();
         const std::size_t end = i.input.find('"', start);
         if (end == std::string::npos) return;
         i.input = with_member(i.input, "session_id", i.input.substr(start, end - start));
       },
       {}},
      // Shows the pending messages and never commits that it did: every
      // check shows them again.
      {"never-commits",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return drain_here_then_run_tool(i, {.commit = false}); }},
      // Takes a session that is no agent's for an error: says so on standard
      // output and exits 1.
      {"no-agent-complains",
       "",
       {},
       {},
       {},
       [](I i) -> Outcome {
         if (!i.is_hook() || i.agent_of_session()) return run_wrapped_tool(i);
         return {1, "pelk: no agent for this session\n", ""};
       }},
      // Refuses as it should, without a word of why.
      {"refuses-silently",
       "deliver",
       {},
       {},
       [](I, O o) {
         if (o.status != 0) o.err.clear();
       }},
      // Takes a recipient with a backslash, which is no separator on POSIX,
      // for a file in the working directory, and queues the body there.
      {"delivers-into-working-directory",
       "deliver",
       {},
       {},
       {},
       [](I i) -> Outcome {
         if (i.args.size() != 3 || i.args[1].find('\\') == std::string::npos) {
           return run_wrapped_tool(i);
         }
         platform::write_file(fs::path(i.args[1]), i.input);
         return {0, "", ""};
       }},
      {"busy-is-error",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return own_drain(i, i.agent_of_session(), {.busy_is_error = true}); }},
      // Shows nothing of a message too long for any reply, and nothing after
      // it: the queue stops there.
      {"long-message-stalls",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return drain_here_then_run_tool(i, {.oversize = Oversize::kStall}); }},
      // Answers a check that finds nothing with a reply that says so.
      {"says-no-messages",
       "hook-check",
       {},
       {},
       [](I i, O o) {
         if (takes_context(i.event.empty() ? "PostToolUse" : i.event) &&
             platform::trim_white_space(o.out).empty() && o.status == 0) {
           o.out = R"({"hookSpecificOutput":{"hookEventName":"PostToolUse",)"
                   R"("additionalContext":"no new messages"}})"
                   "\n";
         }
       }},
      // Shows the inbox's files, and they are back for the next check: as a
      // tool whose delete fails and that never remembers what it showed.
      {"keeps-inbox-files",
       "hook-check",
       {},
       {},
       {},
       [](I i) -> Outcome {
         std::vector<std::pair<fs::path, std::string>> files;
         if (const auto agent = i.agent_of_session()) {
           for (const fs::path& file : message_files(*agent / "inbox")) {
             files.emplace_back(file, platform::read_file(file));
           }
         }
         Outcome outcome = run_wrapped_tool(i);
         for (const auto& [file, bytes] : files) {
           if (!platform::entry_exists(file)) platform::write_file(file, bytes);
         }
         return outcome;
       }},
      // Takes the first read of its input for all of it, as a tool that
      // parses what one read gave it and reads the rest only to drain it.
      {.name = "reads-once",
       .command = "hook-check",
       .read_input = [](I) {
         std::string first;
         char buffer[65536];
         for (bool reading = true; reading;) {
#ifdef _WIN32
           DWORD got = 0;
           reading = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got,
                                nullptr) &&
                     got > 0;
#else
               const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
               if (got < 0 && errno == EINTR) continue;
               reading = got > 0;
#endif
           if (reading && first.empty()) first.assign(buffer, static_cast<std::size_t>(got));
         }
         return first;
       }},
      // Reads its input once and stops reading, as a tool that takes the
      // first read for all of it: the rest meets a closed pipe.
      {.name = "stops-after-one-read",
       .command = "hook-check",
       .read_input = [](I) {
         char buffer[65536];
#ifdef _WIN32
         DWORD got = 0;
         if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr)) {
           got = 0;
         }
         ::CloseHandle(::GetStdHandle(STD_INPUT_HANDLE));
#else
             ssize_t got = 0;
             do {
               got = ::read(STDIN_FILENO, buffer, sizeof buffer);
             } while (got < 0 && errno == EINTR);
             if (got < 0) got = 0;
             ::close(STDIN_FILENO);
#endif
         return std::string(buffer, static_cast<std::size_t>(got));
       }},
      // Decodes each read of its input on its own, strictly, as a tool whose
      // decoder throws on a character split across two reads: the hook then
      // fails open with no reply.
      {.name = "decodes-each-read-strictly",
       .command = "hook-check",
       .instead =
           [](I i) -> Outcome {
             if (i.input == kUndecodable) return {0, "", "invalid UTF-8 in standard input\n"};
             return run_wrapped_tool(i);
           },
       .read_input =
           [](I) {
             const std::string whole = read_input_decoding_each_read();
             return whole.find("\xEF\xBF\xBD") == std::string::npos ? whole
                                                                     : std::string(kUndecodable);
           }},
      // Takes an agent directory without an identity for the agent of a
      // session that is no other agent's, and sets its idle sentinel.
      {"takes-agent-without-identity",
       "hook-idle",
       {},
       {},
       [](I i, O) {
         if (i.agent_of_session()) return;
         for (const auto& entry : fs::directory_iterator(i.pelkery())) {
           if (entry.is_directory() && !platform::entry_exists(entry.path() / "info.json")) {
             platform::write_file(entry.path() / ".idle-ready", "");
           }
         }
       }},
      // Takes a payload whose session_id is missing, null or empty for one
      // of the one agent there is, as a tool made for a single agent.
      {"no-session-takes-only-agent",
       "hook-check",
       {},
       [](Invocation& i) {
         const nlohmann::json payload = nlohmann::json::parse(i.input, nullptr, false);
         if (!payload.is_object() || platform::environment_text("PELK_SESSION_ID")) return;
         const auto named = payload.find("session_id");
         if (named != payload.end() && !named->is_null() && named->dump() != R"("")") return;
         std::vector<fs::path> agents;
         for (const auto& entry : fs::directory_iterator(i.pelkery())) {
           if (entry.is_directory()) agents.push_back(entry.path());
         }
         if (agents.size() != 1) return;
         const auto session =
             faulty::session_id_in(platform::read_file(agents.front() / "info.json"));
         if (session) i.input = with_member(i.input, "session_id", *session);
       },
       {}},
      // Clears the idle sentinel of every agent when the session is no
      // agent's, as a check that meant to clear its own agent's.
      {"clears-every-idle-ready",
       "hook-check",
       {},
       {},
       [](I i, O) {
         if (i.agent_of_session()) return;
         for (const auto& entry : fs::directory_iterator(i.pelkery())) {
           std::error_code ignored;
           fs::remove(entry.path() / ".idle-ready", ignored);
         }
       }},
      // No fault: a deliver that takes its time, as on a slow disk. A check
      // meanwhile finds nothing, which must not end the wait for the senders.
      {"slow-deliver",
       "deliver",
       {},
       [](Invocation&) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); },
       {}},
      // Prints its errors on standard output, where the host reads a reply.
      {"errors-on-stdout",
       "hook-check",
       {},
       {},
       [](I, O o) {
         if (platform::trim_white_space(o.out).empty()) o.out = o.err;
       }},
      // Inbox files that their writer writes in place, caught in between.
      // Moves an inbox file without its header aside at once, as our own
      // tool once did: the writer that created it writes into the file moved
      // aside.
      {"moves-headerless-at-once",
       "hook-check",
       {},
       [](I i) {
         const auto agent = i.agent_of_session();
         if (!agent || !fs::is_directory(*agent / "inbox")) return;
         for (const fs::path& file : message_files(*agent / "inbox")) {
           if (has_header(platform::read_file(file))) continue;
           fs::create_directories(*agent / "inbox-unreadable");
           std::error_code held;  // on Windows, where the writer's open keeps it in place
           fs::rename(file, *agent / "inbox-unreadable" / file.filename(), held);
         }
       },
       {},
       [](I i) { return careful_check(i); }},
      // Takes every inbox file with a header as it finds it, whole or not.
      {"shows-inbox-files-as-found",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return careful_check(i, Care::kAsFound); }},
      // Payloads that JSON's grammar allows and a strict reader refuses: a
      // lone surrogate escape, nesting deeper than 1,000. Takes the session
      // from PELK_SESSION_ID instead, as our own tool once did, and with it
      // the event for PostToolUse.
      {"session-from-variable-on-refused-payload",
       "",
       {},
       [](Invocation& i) {
         if (!i.is_hook() || strict_reader_takes(i.input)) return;
         const auto session = platform::environment_text("PELK_SESSION_ID");
         i.input = session ? nlohmann::json{{"session_id", *session}}.dump() : std::string();
         i.event.clear();
       },
       {},
       [](I i) { return careful_check(i); }},
      // Keeps the payload's session, found by a pattern, and answers as at
      // PostToolUse, as a tool that reads no event from such a payload.
      {"answers-as-PostToolUse-on-refused-payload",
       "hook-check",
       {},
       [](Invocation& i) {
         if (strict_reader_takes(i.input)) return;
         if (const auto session = first_session_id_match(i.input)) {
           i.input = nlohmann::json{{"session_id", *session}}.dump();
         }
         i.event.clear();
       },
       {},
       [](I i) { return careful_check(i); }},
      {"parser-recurses-and-dies",
       "",
       {},
       [](I i) {
         if (i.is_hook()) walk_nesting(i.input, 0, 0);
       },
       {},
       [](I i) { return careful_check(i); }},
      // Reads every info.json, and the inbox files of its session's agent,
      // through a plain open: a FIFO at either stops the hook for good.
      {"opens-files-blocking",
       "",
       {},
       [](I i) {
         if (!i.is_hook()) return;
         const auto session = faulty::string_member_in(i.input, "session_id");
         std::error_code error;
         for (const auto& entry : fs::directory_iterator(i.pelkery(), error)) {
           const fs::path info = entry.path() / "info.json";
           if (!entry.is_directory(error) || !platform::entry_exists(info) ||
               faulty::session_id_in(read_with_plain_open(info)) != session) {
             continue;
           }
           for (const auto& file : fs::directory_iterator(entry.path() / "inbox", error)) {
             if (file.path().extension() == ".msg") read_with_plain_open(file.path());
           }
         }
       },
       {},
       [](I i) { return careful_check(i); }},
      // No fault: a check that takes an inbox file only once it is whole and
      // reads the payload by the grammar, and drains here, without the tool
      // under test, whose own check may not do either yet.
      {"careful-check-here",
       "hook-check",
       {},
       {},
       {},
       [](I i) { return careful_check(i); }},
  };
  return kFaults;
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
  run.input = applies && fault.read_input ? fault.read_input(run) : read_standard_input();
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

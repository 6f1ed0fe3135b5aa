/*
 * Verifies that a command was started in exactly the state its test should have prepared:
 * environment, seeded files, arguments and standard text. check_fixture first settles which kind
 * of command it has, then the environment check yields the home directory from which the later
 * paths are built. For a hook, the session id from the environment is the key: it fixes the
 * expected payload, finds the agent directory and selects the scenario's extra files. A deliver
 * command has no session, so its agent and session are constants. Every mismatch goes through
 * expect, which throws, so the first difference ends the run.
 */
#include "fixture_check.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "agent_info.h"
#include "fixture/tool_files.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/sqlite.h"
#include "tool_paths.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace faulty {
namespace {

namespace fs = std::filesystem;

// Callers build the message before the condition is tested, so the expressions in it must be valid
// on success too.
void expect(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error("fixture check: " + what);
}

std::string variable(const char* name) {
  const auto value = platform::environment_text(name);
  // Throws before the dereference below, which needs a value.
  expect(value.has_value(), std::string(name) + " is not set");
  return *value;
}

// Compares the whole file byte for byte, so a changed space or line ending counts as a difference.
void expect_file(const fs::path& path, std::string_view bytes) {
  const std::string actual = platform::read_file(path);
  expect(actual == bytes, platform::to_utf8(path) + " holds " + actual);
}

/// HOME and USERPROFILE name the isolated home, QOR_HOME its data home, and
/// the working directory lies outside it. Returns the home.
fs::path check_environment(bool is_hook) {
  const fs::path home = fs::path(variable("HOME"));
  expect(variable("USERPROFILE") == variable("HOME"), "USERPROFILE differs from HOME");
  expect(fs::path(variable("QOR_HOME")) == home / ".qor", "QOR_HOME is not HOME/.qor");
  const bool has_session = platform::environment_text("PELK_SESSION_ID").has_value();
  expect(has_session == is_hook,
         is_hook ? "PELK_SESSION_ID is not set" : "PELK_SESSION_ID is set for deliver");
  const std::string cwd = platform::to_utf8(fs::current_path());
  // rfind with position 0 can match only at the start, which makes this a prefix test on the path
  // text.
  expect(cwd.rfind(platform::to_utf8(home), 0) != 0, "the working directory is in the home");
  return home;
}

// Expects the seeded bytes themselves, so it holds only while no earlier command has rewritten
// these files.
void check_seeded_home(const fs::path& home) {
  const std::string tool(kFaultyPelkForward);
  expect_file(home / ".claude" / "settings.json", fixture::host_settings(tool));
  expect_file(home / ".claude" / "LIVE_AGENT_IDS.json", fixture::kLiveAgentIds);
  expect_file(home / ".qor" / "last-seen-version.json", fixture::kLastSeenVersion);
}

// Supplies the process id that info.json must hold. Elsewhere than on Windows this is the real
// parent, so the test must start the tool directly: a shell in between would become the parent and
// fail the comparison. On Windows the id read from the file is handed back, so only its form is
// verified.
std::string parent_pid_text(std::string_view written) {
#ifdef _WIN32
  return std::string(written);  // no cheap parent id here; the form is checked below
#else
  static_cast<void>(written);
  return std::to_string(::getppid());
#endif
}

/// info.json in compact form with the test process's id, and an empty ready.
void check_agent_directory(const fs::path& perch, const std::string& session_id) {
  const std::string info = platform::read_file(perch / "info.json");
  // The 6 skips the key itself, quotes and colon included; the id then runs up to the next comma.
  const std::string_view after_pid = std::string_view(info).substr(info.find("\"pid\":") + 6);
  const std::string pid(after_pid.substr(0, after_pid.find(',')));
  // Must come before std::stoull, which would throw its own error on text without digits. Ten
  // digits are enough for 4294967295, the largest 32-bit value.
  expect(
      !pid.empty() && pid.size() <= 10 && pid.find_first_not_of("0123456789") == std::string::npos,
      "info.json pid is not an unsigned 32-bit number: " + info);
  const auto parent = static_cast<std::uint32_t>(std::stoull(parent_pid_text(pid)));
  expect_file(perch / "info.json",
              fixture::identity(perch.filename().string(), session_id, parent));
  // The existence test comes first because fs::file_size throws on a missing file.
  expect(platform::entry_exists(perch / "ready") && fs::file_size(perch / "ready") == 0,
         "ready is missing or not empty");
}

/// The agent id that each test gives the agent directory builder, by the
/// host session id it gives with it.
struct SeededAgent {
  std::string_view session_id;
  std::string_view agent_id;
};
// Each hook test's session needs a row here, or seeded_agent_id throws. The views point to string
// literals, so they stay valid after a lookup returns them.
constexpr SeededAgent kSeededAgents[] = {
    {"test-session-empty-001", "empty-agent"},
    {"test-session-msg-002", "msg-agent"},
    {"test-session-idle-003", "idle-agent"},
    {"test-session-idle-004", "idle-set-agent"},
    {"test-session-idle-drain-005", "idle-drain-agent"},
    {"test-session-cache-006", "cache-agent"},
    {"test-session-chain-007", "chain-agent"},
};

std::string_view seeded_agent_id(std::string_view session_id) {
  for (const SeededAgent& seeded : kSeededAgents) {
    if (seeded.session_id == session_id) return seeded.agent_id;
  }
  throw std::runtime_error("fixture check: no test uses the session " + std::string(session_id));
}

/// The messages table as SQLite keeps its statement: the shared text
/// without "IF NOT EXISTS".
std::string stored_messages_table() {
  // Removing the leading space with the words leaves one space behind: "TABLE IF NOT EXISTS
  // messages" becomes "TABLE messages".
  std::string table(fixture::kCreateMessagesTable);
  constexpr std::string_view kIfNotExists = " IF NOT EXISTS";
  return table.erase(table.find(kIfNotExists), kIfNotExists.size());
}

// Reads only the first column of the first row, so callers write queries that yield a single
// value.
std::string query_text(platform::Database& db, std::string_view sql) {
  platform::Statement query = db.prepare(sql);
  expect(query.step(), "no row from " + std::string(sql));
  return query.column_text(0);
}

/// The spool of the drain test: its table as created, and the one pending
/// row with every column's value and type (quote() writes text quoted).
void check_seeded_spool(const fs::path& path) {
  expect(platform::entry_exists(path), "the drain test seeded no spool.db");
  platform::Database spool(path);
  // The inner SELECT gives NULL when there is no such table, and coalesce turns that into an empty
  // string. The failure is then reported as a wrong table instead of a missing row.
  const std::string table =
      query_text(spool,
                 "SELECT coalesce((SELECT sql FROM sqlite_master WHERE type = 'table' "
                 "AND name = 'messages'), '')");
  expect(table == stored_messages_table(), "the messages table is " + table);
  // group_concat over an empty table is NULL, hence the outer coalesce. Further rows would show up
  // after a ';'. An integer 0 is printed as 0 but the text '0' as '0' in quotes, so a wrong column
  // type fails as well.
  const std::string rows = query_text(
      spool,
      "SELECT coalesce(group_concat(quote(id) || ',' || quote(from_id) || ',' || quote(body) || "
      "',' || quote(created_at) || ',' || quote(ttl_seconds) || ',' || quote(delivered), ';'), "
      "'') FROM messages");
  expect(rows == "1,'friend','Hello from integration test',0,0,0", "the spool holds " + rows);
}

/// The idle drain test's inbox: one file, named by the time of writing in
/// nanoseconds since the epoch and "-99999.msg", holding the late message.
void check_seeded_inbox(const fs::path& inbox) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(inbox)) entries.push_back(entry.path());
  // Also guards the use of entries[0] below.
  expect(entries.size() == 1, "the inbox holds " + std::to_string(entries.size()) + " entries");
  const std::string name = platform::to_utf8(entries[0].filename());
  const std::string fixed = "-99999" + std::string(fixture::kMessageExtension);
  // std::min keeps the unsigned subtraction from wrapping when the name is shorter than the
  // suffix; digits is then 0 and the suffix comparison fails. With the 10-character suffix
  // "-99999.msg", a 29-character name leaves 19 digits.
  const std::size_t digits = name.size() - std::min(name.size(), fixed.size());
  const std::string number = name.substr(0, digits);
  expect(name.substr(digits) == fixed && !number.empty() && number[0] != '0' &&
             number.find_first_not_of("0123456789") == std::string::npos && number.size() <= 19,
         "the inbox message is named " + name);
  // Written just before this run: within a minute, and not in the future.
  using namespace std::chrono;
  const auto now = static_cast<std::uint64_t>(
      duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
  // Cannot overflow: the largest 19-digit number is below 2^64.
  const std::uint64_t written = std::stoull(number);
  // The first comparison protects the second, since an unsigned now - written would wrap for a
  // later time. The limit is 60 seconds in nanoseconds.
  expect(written <= now && now - written < 60'000'000'000u,
         "the inbox message's name is not the time it was written: " + name);
  expect_file(entries[0], fixture::inbox_message("late-sender", "Late message for idle drain"));
}

/// What a test seeded for its scenario, as the tool finds it at the test's
/// first command: a spool row, an inbox message, a sentinel, each empty.
void check_scenario(const fs::path& perch, std::string_view session_id) {
  // Sessions not named here have no extra files to verify and pass.
  if (session_id == "test-session-msg-002") {
    check_seeded_spool(perch / "spool.db");
    expect_file(perch / fixture::kHasMessages, "");
  } else if (session_id == "test-session-idle-003") {
    expect_file(perch / fixture::kIdleReady, "");
  } else if (session_id == "test-session-idle-drain-005") {
    check_seeded_inbox(perch / "inbox");
  }
}

// Searches by the session id inside info.json, not by directory name, so that check_hook can
// compare the name found with the expected one. Entries without info.json are skipped.
fs::path agent_of_session(const fs::path& pelkery, const std::string& session_id) {
  for (const auto& entry : fs::directory_iterator(pelkery)) {
    const fs::path info = entry.path() / "info.json";
    if (platform::entry_exists(info) && session_id_in(platform::read_file(info)) == session_id) {
      return entry.path();
    }
  }
  throw std::runtime_error("fixture check: no agent names session " + session_id);
}

void check_hook(const fs::path& home, const std::vector<std::string>& args,
                const std::string& input) {
  expect(args.size() == 1, "a hook command got more than one argument");
  const std::string session = variable("PELK_SESSION_ID");
  // The payload must match exactly, with no added spaces or final newline. Only hook-idle carries
  // the event name.
  const std::string expected =
      args[0] == "hook-idle" ? R"({"session_id":")" + session + R"(","hook_event_name":"Stop"})"
                             : R"({"session_id":")" + session + R"("})";
  expect(input == expected, args[0] + " payload is " + input);
  // 15 characters before the id, 22 for the id and 2 after it make 39. The idle payload below is
  // 15 + 21 + 27 = 63.
  if (session == "test-session-empty-001") expect(input.size() == 39, "payload is not 39 bytes");
  if (session == "test-session-idle-004") expect(input.size() == 63, "payload is not 63 bytes");
  const fs::path perch = agent_of_session(home / ".qor" / "pelkery", session);
  expect(perch.filename() == seeded_agent_id(session),
         "the agent of " + session + " is " + platform::to_utf8(perch.filename()));
  check_agent_directory(perch, session);
  check_scenario(perch, session);
}

void check_deliver(const fs::path& home, const std::vector<std::string>& args,
                   const std::string& input) {
  expect(args == std::vector<std::string>{"deliver", "chain-agent", "test-sender"},
         "deliver got other arguments");
  // The final newline is part of the expected body.
  expect(input == "Chain test message\n", "deliver's body is " + input);
  const fs::path perch = home / ".qor" / "pelkery" / "chain-agent";
  check_agent_directory(perch, "test-session-chain-007");
}

}  // namespace

void check_fixture(const std::vector<std::string>& args, const std::string& input) {
  // Has to precede the reads of args[0], which is the command itself and not a program name.
  expect(!args.empty(), "no command");
  const bool is_hook = args[0] == "hook-check" || args[0] == "hook-idle";
  // Leaves deliver as the only command that can reach the else branch below.
  expect(is_hook || args[0] == "deliver", "unknown command " + args[0]);
  const fs::path home = check_environment(is_hook);
  check_seeded_home(home);
  if (is_hook) {
    check_hook(home, args, input);
  } else {
    check_deliver(home, args, input);
  }
}

}  // namespace faulty

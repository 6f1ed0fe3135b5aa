// Integration tests of pelk's hook commands. Each test builds an isolated
// home, seeds it, runs the tool as a child with the host's event on standard
// input, and checks exit status, output, files and spool rows.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "command_line.h"
#include "failure_report.h"
#include "fixture/tool_files.h"
#include "pelk_path.h"  // the tool it was built for, if any
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "platform/temp_dir.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using hook_chain::FailureReport;
using platform::entry_exists;
using platform::write_file;

/// Fails the current test with exactly `message` when `condition` is false.
/// A predicate-formatter, so GoogleTest prints the message and nothing else.
testing::AssertionResult holds(const char*, const char*, bool condition,
                               const std::string& message) {
  if (condition) return testing::AssertionSuccess();
  return testing::AssertionFailure() << message;
}
#define CHECK_THAT(condition, message) ASSERT_PRED_FORMAT2(holds, condition, message)

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Isolated home fixture and agent directory builder

/// The tool under test, which main names before any test runs: the one the
/// suite was built for, or in the kit's copy, built for none, the one that
/// --tool names.
hook_chain::ToolPath tool_under_test;

/// The host settings, pointing both env entries at the tool under test.
std::string host_settings_text() {
  const std::string& tool = tool_under_test.forward;
  return R"({"env":{"PELK":")" + tool + R"(","LIVE":")" + tool + R"( live"},"hooks":{}})";
}

/// A fresh temporary directory standing in for the user's home, removed with
/// everything in it when released. It carries the test's failure report, so
/// the runs made in it are recorded there, and a test that has failed or is
/// stopping on an exception lists the home into it just before the removal.
class IsolatedHome {
 public:
  explicit IsolatedHome(FailureReport& report) : report_(report), dir_("hook_chain-") {}
  IsolatedHome(IsolatedHome&&) noexcept = default;
  IsolatedHome& operator=(IsolatedHome&&) = delete;
  ~IsolatedHome() {
    if (dir_.path().empty()) return;  // moved from
    if (testing::Test::HasFailure() || std::uncaught_exceptions() > uncaught_at_start_) {
      report_.list_home(dir_.path());
    }
  }

  const fs::path& path() const noexcept { return dir_.path(); }
  FailureReport& report() const noexcept { return report_; }

 private:
  FailureReport& report_;
  platform::TempDir dir_;
  int uncaught_at_start_ = std::uncaught_exceptions();
};

/// A fresh home with the host settings and the data home.
IsolatedHome isolated_home(FailureReport& report) {
  IsolatedHome home(report);
  const fs::path claude = home.path() / ".claude";
  fs::create_directories(claude);
  write_file(claude / "settings.json", host_settings_text());
  write_file(claude / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
  const fs::path qor = home.path() / ".qor";
  fs::create_directories(qor);
  write_file(qor / "last-seen-version.json", R"({"version":"1.11.14"})");
  return home;
}

/// Adds the agent directory for `agent_id`, whose identity names the host
/// session `session_id`. Returns the agent directory.
fs::path agent_directory(const fs::path& home, std::string_view agent_id,
                         std::string_view session_id) {
  const fs::path perch = home / ".qor" / "pelkery" / agent_id;
  fs::create_directories(perch / "inbox");
  nlohmann::ordered_json info;
  info["pelk_id"] = agent_id;
  info["started"] = "12:00:00 PDT";
  info["mode"] = "listen";
  info["pid"] = platform::current_process_id();
  info["session_id"] = session_id;
  info["state"] = "listener";
  write_file(perch / "info.json", info.dump());
  write_file(perch / "ready", "");
  return perch;
}

// ---------------------------------------------------------------------------
// Hook runner

struct HookResult {
  std::int32_t exit_status;
  std::string out;  // decoded as UTF-8, invalid sequences as U+FFFD
  std::string err;
};

/// The variables that point the tool at `home`, for one child only.
std::vector<std::pair<std::string, std::string>> home_environment(const fs::path& home) {
  const std::string path = platform::to_utf8(home);
  return {{"HOME", path}, {"USERPROFILE", path}, {"QOR_HOME", platform::to_utf8(home / ".qor")}};
}

/// Runs `step`, rethrowing a system error behind `context`.
template <typename Step>
auto with_context(const std::string& context, Step&& step) {
  try {
    return step();
  } catch (const std::system_error& error) {
    throw std::runtime_error(context + ": " + error.what());
  }
}

struct ToolRun {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string_view input;
  std::string spawn_failure;      // context of a failed start
  std::string wait_failure;       // context of a failed wait
  std::string read_failure = {};  // context of a failed read; empty: the bare error
};

/// Starts the tool, writes all input, drains both outputs and waits. A failed
/// write propagates with its own error, and so does a failed read unless the
/// run gives it a context.
HookResult run_tool_once(const ToolRun& run) {
  const platform::SpawnOptions options{
      .program = tool_under_test.native, .args = run.args, .env_overrides = run.env};
  platform::Child child =
      with_context(run.spawn_failure, [&] { return platform::Child::spawn(options); });
  child.write_all(run.input);
  const platform::CapturedOutput captured =
      run.read_failure.empty() ? child.drain()
                               : with_context(run.read_failure, [&] { return child.drain(); });
  const std::int32_t status = with_context(run.wait_failure, [&] { return child.wait(); });
  return {status, platform::decode_utf8_lossy(captured.out),
          platform::decode_utf8_lossy(captured.err)};
}

/// One run, recorded in `home`'s report whether it ends or stops the test.
HookResult run_tool(const ToolRun& run, const IsolatedHome& home) {
  const hook_chain::RunRecord record{
      .program = tool_under_test.native, .args = run.args, .env = run.env, .input = run.input};
  try {
    HookResult result = run_tool_once(run);
    home.report().add_run(record, result.exit_status, result.out, result.err);
    return result;
  } catch (const std::exception& error) {
    home.report().add_failed_run(record, error.what());
    throw;
  }
}

HookResult run_hook(std::string_view command, const nlohmann::ordered_json& payload,
                    const IsolatedHome& home, std::string_view session_id) {
  auto env = home_environment(home.path());
  env.emplace_back("PELK_SESSION_ID", session_id);
  const std::string input = payload.dump();
  return run_tool({.args = {std::string(command)},
                   .env = std::move(env),
                   .input = input,
                   .spawn_failure = "failed to spawn " + std::string(command),
                   .wait_failure = "failed to wait on " + std::string(command)},
                  home);
}

HookResult run_hook_check(const IsolatedHome& home, std::string_view session_id) {
  nlohmann::ordered_json payload;
  payload["session_id"] = session_id;
  return run_hook("hook-check", payload, home, session_id);
}

HookResult run_hook_idle(const IsolatedHome& home, std::string_view session_id) {
  nlohmann::ordered_json payload;
  payload["session_id"] = session_id;
  payload["hook_event_name"] = "Stop";
  return run_hook("hook-idle", payload, home, session_id);
}

/// `deliver AGENT SENDER` with `body` on standard input, and no session id.
HookResult run_deliver(const IsolatedHome& home, std::string_view agent, std::string_view sender,
                       std::string_view body) {
  return run_tool({.args = {"deliver", std::string(agent), std::string(sender)},
                   .env = home_environment(home.path()),
                   .input = body,
                   .spawn_failure = "deliver failed",
                   .wait_failure = "deliver failed",
                   .read_failure = "deliver failed"},
                  home);
}

// ---------------------------------------------------------------------------
// Spool database fixture

void create_messages_table(platform::Database& spool) {
  platform::Statement create = spool.prepare(fixture::kCreateMessagesTable);
  create.step();  // a row or done: both mean the table is there
}

void insert_pending_message(platform::Database& spool, std::string_view from_id,
                            std::string_view body, std::int64_t created_at,
                            std::int64_t ttl_seconds) {
  platform::Statement insert = spool.prepare(fixture::kInsertTimedRow);
  insert.expect_parameter_count(4);
  insert.bind_text(1, from_id);
  insert.bind_text(2, body);
  insert.bind_int64(3, created_at);
  insert.bind_int64(4, ttl_seconds);
  if (insert.step()) throw platform::SqliteError::misuse("insert produced a row");
  insert.reset();
}

std::int64_t count_rows(platform::Database& spool, std::string_view sql) {
  platform::Statement count = spool.prepare(sql);
  count.expect_parameter_count(0);
  if (!count.step()) throw platform::SqliteError::misuse("no row from: " + std::string(sql));
  const std::int64_t value = count.column_int64(0);
  count.reset();
  return value;
}

std::int64_t delivered_count(platform::Database& spool) {
  return count_rows(spool, "SELECT COUNT(*) FROM messages WHERE delivered = 1");
}

std::int64_t pending_count(platform::Database& spool) {
  return count_rows(spool, "SELECT COUNT(*) FROM messages WHERE delivered = 0");
}

// ---------------------------------------------------------------------------
// Inbox message file

/// Nanoseconds since the Unix epoch in decimal, for as many digits as needed.
std::string epoch_nanoseconds() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) throw std::runtime_error("system clock is before the Unix epoch");
  const auto secs = duration_cast<seconds>(since_epoch);
  const auto nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
  // seconds * 10^9 + nanos, written without a 128-bit type.
  if (secs.count() == 0) return std::to_string(nanos);
  std::ostringstream text;
  text << secs.count() << std::setw(9) << std::setfill('0') << nanos;
  return text.str();
}

void write_inbox_message(const fs::path& perch) {
  write_file(
      perch / "inbox" / (epoch_nanoseconds() + "-99999" + std::string(fixture::kMessageExtension)),
      fixture::inbox_message("late-sender", "Late message for idle drain"));
}

/// Entries of `inbox` whose extension is exactly "msg", whatever their kind.
std::size_t count_message_files(const fs::path& inbox) {
  std::size_t count = 0;
  fs::directory_iterator entry(inbox);  // throws if the listing cannot be opened
  // An entry whose listing fails ends the walk without failing the test.
  for (std::error_code error; entry != fs::directory_iterator(); entry.increment(error)) {
    if ((inbox / entry->path().filename()).extension() == fixture::kMessageExtension) ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------
// The tests, in the order of their session ids.

// Declares a test function and records the line of its name for the registry.
// The function gets the test's failure report, for its isolated home.
#define HOOK_CHAIN_TEST(name)           \
  constexpr int name##_line = __LINE__; \
  void name(FailureReport& report)

HOOK_CHAIN_TEST(hook_check_no_messages_returns_empty) {
  const IsolatedHome home = isolated_home(report);
  agent_directory(home.path(), "empty-agent", "test-session-empty-001");

  const HookResult result = run_hook_check(home, "test-session-empty-001");

  ASSERT_EQ(result.exit_status, 0) << "hook-check should always exit 0";
  CHECK_THAT(platform::trim_white_space(result.out).empty(),
             "hook-check with no messages should produce empty stdout, got: " + result.out);
}

HOOK_CHAIN_TEST(hook_check_drains_pending_message) {
  const IsolatedHome home = isolated_home(report);
  const fs::path perch = agent_directory(home.path(), "msg-agent", "test-session-msg-002");
  const fs::path spool_path = perch / "spool.db";
  {
    platform::Database spool(spool_path);
    create_messages_table(spool);
    insert_pending_message(spool, "friend", "Hello from integration test", 0, 0);
  }  // closed before the tool starts
  write_file(perch / fixture::kHasMessages, "");

  const HookResult result = run_hook_check(home, "test-session-msg-002");

  ASSERT_EQ(result.exit_status, 0) << "hook-check should always exit 0";
  CHECK_THAT(contains(result.out, "hookSpecificOutput"),
             "hook-check should output hookSpecificOutput JSON, got: " + result.out);
  CHECK_THAT(contains(result.out, "Hello from integration test"),
             "hook-check should include message body in output, got: " + result.out);
  CHECK_THAT(contains(result.out, "pelk_messages"),
             "hook-check should wrap messages in pelk_messages XML, got: " + result.out);
  CHECK_THAT(!entry_exists(perch / fixture::kHasMessages),
             ".has-messages sentinel should be cleared after hook-check drain");
  platform::Database spool(spool_path);
  ASSERT_EQ(delivered_count(spool), 1)
      << "spool message should be marked delivered after hook-check";
  ASSERT_EQ(pending_count(spool), 0) << "no pending messages should remain after hook-check";
}

HOOK_CHAIN_TEST(hook_check_clears_idle_ready) {
  const IsolatedHome home = isolated_home(report);
  const fs::path perch = agent_directory(home.path(), "idle-agent", "test-session-idle-003");
  write_file(perch / fixture::kIdleReady, "");
  CHECK_THAT(entry_exists(perch / fixture::kIdleReady),
             R"(assertion failed: perch.join(".idle-ready").exists())");

  const HookResult result = run_hook_check(home, "test-session-idle-003");

  ASSERT_EQ(result.exit_status, 0);
  CHECK_THAT(!entry_exists(perch / fixture::kIdleReady),
             ".idle-ready should be cleared by hook-check (agent is busy)");
}

HOOK_CHAIN_TEST(hook_idle_sets_idle_ready) {
  const IsolatedHome home = isolated_home(report);
  const fs::path perch = agent_directory(home.path(), "idle-set-agent", "test-session-idle-004");
  CHECK_THAT(!entry_exists(perch / fixture::kIdleReady),
             R"(assertion failed: !perch.join(".idle-ready").exists())");

  const HookResult result = run_hook_idle(home, "test-session-idle-004");

  ASSERT_EQ(result.exit_status, 0) << "hook-idle should always exit 0";
  CHECK_THAT(entry_exists(perch / fixture::kIdleReady), ".idle-ready should be set by hook-idle");
}

HOOK_CHAIN_TEST(hook_idle_leaves_messages_for_poll) {
  const IsolatedHome home = isolated_home(report);
  const fs::path perch =
      agent_directory(home.path(), "idle-drain-agent", "test-session-idle-drain-005");
  write_inbox_message(perch);

  const HookResult result = run_hook_idle(home, "test-session-idle-drain-005");

  ASSERT_EQ(result.exit_status, 0);
  CHECK_THAT(
      result.out.empty(),
      "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: " + result.out);
  ASSERT_EQ(count_message_files(perch / "inbox"), 1u)
      << "inbox message should remain for poll to deliver";
  CHECK_THAT(entry_exists(perch / fixture::kIdleReady),
             ".idle-ready should be set after hook-idle completes");
}

HOOK_CHAIN_TEST(session_cache_populated_on_lookup) {
  const IsolatedHome home = isolated_home(report);
  agent_directory(home.path(), "cache-agent", "test-session-cache-006");
  const fs::path cache = home.path() / ".qor" / "pelkery" / fixture::kSessionCache;
  CHECK_THAT(!entry_exists(cache), "session cache should not pre-exist");

  const HookResult result = run_hook_check(home, "test-session-cache-006");

  ASSERT_EQ(result.exit_status, 0);
  CHECK_THAT(entry_exists(cache), "session cache should be populated after hook-check lookup");
  const std::string text = platform::read_utf8_file(cache);
  CHECK_THAT(contains(text, "test-session-cache-006"),
             "session cache should contain the session_id, got: " + text);
  CHECK_THAT(contains(text, "cache-agent"),
             "session cache should map session_id to pelk_id, got: " + text);
}

HOOK_CHAIN_TEST(full_hook_chain_deliver_check_idle) {
  const IsolatedHome home = isolated_home(report);
  const fs::path perch = agent_directory(home.path(), "chain-agent", "test-session-chain-007");

  const HookResult delivered =
      run_deliver(home, "chain-agent", "test-sender", "Chain test message\n");
  ASSERT_EQ(delivered.exit_status, 0) << "deliver should exit 0, stderr: " + delivered.err;
  CHECK_THAT(entry_exists(perch / fixture::kHasMessages),
             ".has-messages should be set after deliver");

  const HookResult checked = run_hook_check(home, "test-session-chain-007");
  ASSERT_EQ(checked.exit_status, 0);
  CHECK_THAT(contains(checked.out, "Chain test message"),
             "hook-check should output the delivered message, got: " + checked.out);
  CHECK_THAT(!entry_exists(perch / fixture::kHasMessages),
             R"(assertion failed: !perch.join(".has-messages").exists())");
  CHECK_THAT(!entry_exists(perch / fixture::kIdleReady),
             R"(assertion failed: !perch.join(".idle-ready").exists())");

  const HookResult idled = run_hook_idle(home, "test-session-chain-007");
  ASSERT_EQ(idled.exit_status, 0);
  CHECK_THAT(!contains(idled.out, "Chain test message"),
             "hook-idle should NOT re-output already drained messages");
  CHECK_THAT(entry_exists(perch / fixture::kIdleReady),
             ".idle-ready should be set after hook-idle");
}

// ---------------------------------------------------------------------------
// Registry and entry point

struct RegistryEntry {
  std::string_view name;
  void (*function)(FailureReport&);
  int line;
};

#define REGISTRY_ENTRY(name) \
  RegistryEntry { #name, &name, name##_line }

constexpr RegistryEntry kRegistry[] = {
    REGISTRY_ENTRY(full_hook_chain_deliver_check_idle),
    REGISTRY_ENTRY(hook_check_clears_idle_ready),
    REGISTRY_ENTRY(hook_check_drains_pending_message),
    REGISTRY_ENTRY(hook_check_no_messages_returns_empty),
    REGISTRY_ENTRY(hook_idle_leaves_messages_for_poll),
    REGISTRY_ENTRY(hook_idle_sets_idle_ready),
    REGISTRY_ENTRY(session_cache_populated_on_lookup),
};

constexpr bool in_byte_order(const RegistryEntry* entries, std::size_t size) {
  for (std::size_t i = 1; i < size; ++i) {
    if (!(entries[i - 1].name < entries[i].name)) return false;
  }
  return true;
}
static_assert(std::size(kRegistry) == 7);
static_assert(in_byte_order(kRegistry, std::size(kRegistry)),
              "the registry lists its tests in ascending byte order of their names");

/// Adapts one registry entry to GoogleTest. A failed test gets its report as
/// one more failure after everything else it reported, an exception's
/// description included, so its own messages come first and unchanged; a
/// passing test adds nothing.
class RegisteredTest : public testing::Test {
 public:
  explicit RegisteredTest(const RegistryEntry& entry) : entry_(entry) {}
  void TestBody() override { entry_.function(report_); }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE_AT(__FILE__, entry_.line) << report_.text();
  }

 private:
  const RegistryEntry& entry_;
  FailureReport report_;
};

#ifndef HOOK_CHAIN_ALL_AT_ONCE
void register_tests() {
  for (const RegistryEntry& entry : kRegistry) {
    const std::string name(entry.name);
    testing::RegisterTest("hook_chain", name.c_str(), nullptr, nullptr, __FILE__, entry.line,
                          // GoogleTest takes ownership of the fixture it gets.
                          [&entry]() -> testing::Test* { return new RegisteredTest(entry); });
  }
}
#else
/// A build for the thread sanitizer: one test that runs all seven bodies at
/// the same time, each on a thread of its own, as a parallel runner may.
class AllAtOnce : public testing::Test {
 public:
  void TestBody() override {
    std::vector<std::thread> threads;
    std::vector<FailureReport> reports(std::size(kRegistry));
    for (std::size_t i = 0; i < std::size(kRegistry); ++i) {
      threads.emplace_back([&entry = kRegistry[i], &report = reports[i]] {
        // An exception must not leave the thread; report it as the runner would.
        try {
          entry.function(report);
        } catch (const std::exception& error) {
          ADD_FAILURE() << entry.name << ": C++ exception: " << error.what();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    // One failure fails the one test, so every body's report is shown.
    if (HasFailure()) {
      for (std::size_t i = 0; i < std::size(kRegistry); ++i) {
        ADD_FAILURE_AT(__FILE__, kRegistry[i].line) << kRegistry[i].name << ":\n"
                                                    << reports[i].text();
      }
    }
  }
};

void register_tests() {
  testing::RegisterTest("hook_chain", "all_seven_at_once", nullptr, nullptr, __FILE__, __LINE__,
                        []() -> testing::Test* { return new AllAtOnce; });
}
#endif

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_parent_process();
  const hook_chain::SuiteProgram program{
      .name = "hook_chain",
      .about =
          "Runs hook_chain's seven tests against a tool: hook-check drains the spool and\n"
          "clears .idle-ready, hook-idle sets .idle-ready and leaves the inbox to poll,\n"
          "the session cache, and deliver, hook-check and hook-idle in a chain. The tool\n"
          "is run in a fresh temporary home for each test.\n"};
  if (kPelkExeForward.empty()) {
    // The kit's copy: the tool is named at run time, and checked before any
    // test starts it, as hook_contract does.
    if (const std::optional<int> status =
            hook_chain::read_command_line(program, argc, argv, tool_under_test)) {
      return *status;
    }
  } else {
    // Its own copies keep GoogleTest's command line, and start the tool they
    // were built for as they find it.
    testing::InitGoogleTest(&argc, argv);
    tool_under_test = {fs::path(kPelkExeNative), std::string(kPelkExeForward)};
  }
  register_tests();
  return hook_chain::run_all_tests(program.name);
}

#include "fixture_check.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "agent_info.h"
#include "platform/environment.h"
#include "platform/files.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace faulty {
namespace {

namespace fs = std::filesystem;

void expect(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error("fixture check: " + what);
}

std::string variable(const char* name) {
  const auto value = platform::environment_text(name);
  expect(value.has_value(), std::string(name) + " is not set");
  return *value;
}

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
  expect(cwd.rfind(platform::to_utf8(home), 0) != 0, "the working directory is in the home");
  return home;
}

void check_seeded_home(const fs::path& home) {
  const std::string tool = fs::path(FAULTY_PELK).generic_string();
  expect_file(home / ".claude" / "settings.json",
              R"({"env":{"PELK":")" + tool + R"(","LIVE":")" + tool + R"( live"},"hooks":{}})");
  expect_file(home / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
  expect_file(home / ".qor" / "last-seen-version.json", R"({"version":"1.11.14"})");
}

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
  const std::string_view after_pid = std::string_view(info).substr(info.find("\"pid\":") + 6);
  const std::string pid(after_pid.substr(0, after_pid.find(',')));
  expect(!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos,
         "info.json pid is not an unsigned number: " + info);
  expect_file(perch / "info.json", R"({"pelk_id":")" + perch.filename().string() +
                                       R"(","started":"12:00:00 PDT","mode":"listen","pid":)" +
                                       parent_pid_text(pid) + R"(,"session_id":")" + session_id +
                                       R"(","state":"listener"})");
  expect(platform::entry_exists(perch / "ready") && fs::file_size(perch / "ready") == 0,
         "ready is missing or not empty");
}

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
  const std::string expected =
      args[0] == "hook-idle" ? R"({"session_id":")" + session + R"(","hook_event_name":"Stop"})"
                             : R"({"session_id":")" + session + R"("})";
  expect(input == expected, args[0] + " payload is " + input);
  if (session == "test-session-empty-001") expect(input.size() == 39, "payload is not 39 bytes");
  if (session == "test-session-idle-004") expect(input.size() == 63, "payload is not 63 bytes");
  check_agent_directory(agent_of_session(home / ".qor" / "pelkery", session), session);
}

void check_deliver(const fs::path& home, const std::vector<std::string>& args,
                   const std::string& input) {
  expect(args == std::vector<std::string>{"deliver", "chain-agent", "test-sender"},
         "deliver got other arguments");
  expect(input == "Chain test message\n", "deliver's body is " + input);
  const fs::path perch = home / ".qor" / "pelkery" / "chain-agent";
  check_agent_directory(perch, "test-session-chain-007");
}

}  // namespace

void check_fixture(const std::vector<std::string>& args, const std::string& input) {
  expect(!args.empty(), "no command");
  const bool is_hook = args[0] == "hook-check" || args[0] == "hook-idle";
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

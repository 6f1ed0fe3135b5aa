// pelk: agents leave messages for one another; the host's hooks hand them over.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "pelk/commands.h"
#include "pelk/output.h"
#include "platform/environment.h"

namespace {

constexpr std::string_view kUsage =
    "usage: pelk hook-check            < EVENT   hand pending messages to the host\n"
    "       pelk hook-idle             < EVENT   mark the agent idle (host Stop event)\n"
    "       pelk deliver AGENT SENDER  < BODY    queue a message for AGENT\n"
    "       pelk --help\n"
    "\n"
    "EVENT is the host's hook payload, a JSON object with \"session_id\"; without it\n"
    "PELK_SESSION_ID names the session. The data home is QOR_HOME, else HOME/.qor,\n"
    "else USERPROFILE/.qor.\n";

// Gives exit code 2 for a command line that fits no form, with the text on stderr so that stdout
// stays empty.
int usage_error() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

// Returns 0 only once the text is written; an exception from the write is reported and becomes
// exit code 1.
int help() {
  try {
    pelk::write_standard_output(kUsage);
    return 0;
  } catch (const std::exception& e) {
    pelk::report("--help", e.what());
    return 1;
  }
}

// The argument count is part of each match: "deliver bob" has two arguments, not three, so it ends
// in usage_error() and args[2] is never read.
int dispatch(const std::vector<std::string>& args) {
  // With no arguments there is no args[0]; the empty command matches nothing below.
  const std::string_view command = args.empty() ? std::string_view() : std::string_view(args[0]);
  if (args.size() == 1 && command == "hook-check") return pelk::hook_check();
  if (args.size() == 1 && command == "hook-idle") return pelk::hook_idle();
  if (args.size() == 3 && command == "deliver") return pelk::deliver(args[1], args[2]);
  if (args.size() == 1 && command == "--help") return help();
  return usage_error();
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before anything that may write, including the report in the handler below.
  platform::prepare_standard_streams();
  std::vector<std::string> args;
  try {
    // UTF-8 on every platform, so that an agent id names the same directory.
    args = platform::command_line_arguments(argc, argv);
  } catch (const std::exception& e) {
    // Without readable arguments no command is run; the exit code is that of a usage error.
    pelk::report("command line", e.what());
    return 2;
  }
  return dispatch(args);
}

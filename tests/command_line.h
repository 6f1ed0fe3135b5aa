// The command line of a suite program in the kit, which a tool's developer
// runs against a tool named at run time: --tool PATH, --help and --version
// of its own, and GoogleTest's flags. hook_contract and the kit's copy of
// hook_chain read theirs here, so that both take and answer the same words.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain {

/// The tool under test, as a suite program starts it and names it.
struct ToolPath {
  std::filesystem::path native;  ///< what starts the child: absolute, backslashes on Windows
  std::string forward;           ///< UTF-8, forward slashes: the form in the host settings
};

/// A flag that one suite program takes besides those that every one takes.
struct OwnFlag {
  std::string_view name;  ///< "--keep-failed-homes"
  std::string_view help;  ///< one line of --help
  bool* set;              ///< becomes true when the flag is given
};

/// What a suite program's command line says of the program.
struct SuiteProgram {
  std::string_view name;   ///< as its messages and --version name it
  std::string_view about;  ///< --help's paragraph on what it checks, ending in a line feed
  std::vector<OwnFlag> flags = {};
  /// The tool it was built for, in both forms; empty in a build with none,
  /// which then needs --tool.
  std::string_view built_tool_forward = {};
  std::u8string_view built_tool_native = {};
};

/// Takes the program's own flags out of the command line and hands the rest
/// to GoogleTest. Returns the status to exit with when the program ends
/// here: 0 after --help, --gtest_help or --version, 2 after saying on
/// standard error what is wrong with the arguments, or that no executable file is at the tool's
/// path. Otherwise `tool` is the tool to check: the one --tool names,
/// absolute, or the one the program was built for. A listing of the tests
/// (--gtest_list_tests) needs no tool and leaves `tool` as it was.
std::optional<int> read_command_line(const SuiteProgram& program, int argc, char** argv,
                                     ToolPath& tool);

/// RUN_ALL_TESTS, but a run whose filter leaves no test to run exits 2,
/// saying so on standard error as `program`: a mistyped filter must not
/// pass with 0 tests. One of several shards (GTEST_TOTAL_SHARDS) may have
/// none, so its empty run passes as GoogleTest has it.
int run_all_tests(std::string_view program);

}  // namespace hook_chain

#include "command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/environment.h"
#include "platform/files.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

/// Prints `program`'s name, then `text` (a printf format with one %s for
/// `value`), on standard error.
void complain(const SuiteProgram& program, const char* text, const std::string& value = {}) {
  std::fprintf(stderr, "%.*s: ", static_cast<int>(program.name.size()), program.name.data());
  std::fprintf(stderr, text, value.c_str());
}

/// One option of --help: its name in a column of its own, then its text.
void print_option(std::string_view name, std::string_view help) {
  std::printf("  %-21.*s%.*s\n", static_cast<int>(name.size()), name.data(),
              static_cast<int>(help.size()), help.data());
}

void print_help(const SuiteProgram& program) {
  std::printf("Usage: %.*s --tool PATH", static_cast<int>(program.name.size()),
              program.name.data());
  for (const OwnFlag& flag : program.flags) {
    std::printf(" [%.*s]", static_cast<int>(flag.name.size()), flag.name.data());
  }
  std::printf(" [GoogleTest flags]\n\n%.*s\n", static_cast<int>(program.about.size()),
              program.about.data());
  print_option("--tool PATH", "the tool's executable; a relative PATH is taken from the");
  print_option("", "current directory");
  for (const OwnFlag& flag : program.flags) print_option(flag.name, flag.help);
  print_option("--help", "print this help");
  print_option("--version", "print the version");
  std::fputs(
      "\n"
      "GoogleTest's flags work too: --gtest_filter=PATTERN, --gtest_list_tests,\n"
      "--gtest_output=xml:FILE and the rest (--gtest_help lists them).\n",
      stdout);
  if (program.built_tool_forward.empty()) {
    std::fputs("\nThis build has no tool of its own: --tool is needed.\n", stdout);
  } else {
    std::printf("\nWithout --tool it checks the tool it was built for: %.*s\n",
                static_cast<int>(program.built_tool_forward.size()),
                program.built_tool_forward.data());
  }
}

/// The tool at `given`, made absolute against the current directory, or
/// nothing, after saying why, when no executable file is there.
std::optional<ToolPath> tool_at(const SuiteProgram& program, const fs::path& given) {
  std::error_code error;
  fs::path path = fs::absolute(given, error).make_preferred();
  if (error) {
    complain(program, "cannot make the tool's path \"%s\" absolute: ", platform::to_utf8(given));
    std::fprintf(stderr, "%s\n", error.message().c_str());
    return std::nullopt;
  }
  std::string forward = platform::to_utf8(path);
#ifdef _WIN32
  std::replace(forward.begin(), forward.end(), '\\', '/');
#endif
  const fs::file_status status = fs::status(path, error);
  constexpr fs::perms kExecutable =
      fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if (!fs::exists(status)) {
    complain(program, "no tool at \"%s\": no such file\n", forward);
    return std::nullopt;
  }
  if (!fs::is_regular_file(status) || (status.permissions() & kExecutable) == fs::perms::none) {
    complain(program, "the tool \"%s\" is not an executable file\n", forward);
    return std::nullopt;
  }
  return ToolPath{std::move(path), std::move(forward)};
}

/// "--tool PATH, --keep-failed-homes, --help and --version": the flags that
/// are `program`'s own.
std::string own_flags(const SuiteProgram& program) {
  std::string names = "--tool PATH, ";
  for (const OwnFlag& flag : program.flags) {
    names += flag.name;
    names += ", ";
  }
  return names + "--help and --version";
}

}  // namespace

std::optional<int> read_command_line(const SuiteProgram& program, int argc, char** argv,
                                     ToolPath& tool) {
  // On Windows the narrow argv holds only what the ANSI code page can, so
  // the tool's path is read from the UTF-8 words of the command line. Where
  // the two split the line alike (always, but for odd quoting), word i of
  // one is word i of the other.
  std::vector<std::string> words;
  try {
    words = platform::command_line_arguments(argc, argv);
  } catch (const std::exception& error) {
    complain(program, "%s\n", error.what());
    return 2;
  }
  const auto utf8_word = [&](int i) {
    return words.size() == static_cast<std::size_t>(argc - 1) ? words[i - 1] : std::string(argv[i]);
  };

  // Our own flags are taken out before GoogleTest sees the rest: it would
  // answer --help with its own. It keeps the narrow argv, the form its file
  // functions take.
  std::optional<std::string> tool_path;
  bool help = false;
  bool version = false;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto own = std::find_if(program.flags.begin(), program.flags.end(),
                                  [&](const OwnFlag& flag) { return flag.name == arg; });
    if (arg == "--tool") {
      if (i + 1 == argc) {
        complain(program, "--tool needs the path of the tool to check\n");
        return 2;
      }
      tool_path = utf8_word(++i);
    } else if (arg.starts_with("--tool=")) {
      tool_path = utf8_word(i).substr(std::string_view("--tool=").size());
    } else if (own != program.flags.end()) {
      *own->set = true;
    } else if (arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (tool_path && tool_path->empty()) {
    complain(program, "--tool needs the path of the tool to check\n");
    return 2;
  }
  if (help) {
    print_help(program);
    return 0;
  }
  if (version) {
    std::printf("%.*s " HOOK_CHAIN_VERSION "\n", static_cast<int>(program.name.size()),
                program.name.data());
    return 0;
  }

  // GoogleTest takes its flags out of `rest` (whose last entry it reads as
  // the end); whatever it leaves is no flag of either.
  rest.push_back(nullptr);
  int rest_count = static_cast<int>(rest.size()) - 1;
  testing::InitGoogleTest(&rest_count, rest.data());
  if (rest_count > 1) {
    complain(program, "unknown argument \"%s\"; its own are ", rest[1]);
    std::fprintf(stderr, "%s\n", own_flags(program).c_str());
    return 2;
  }

  // A listing runs no tool: gtest_discover_tests lists the tests of a build
  // whose PELK_EXE need not exist yet.
  if (GTEST_FLAG_GET(list_tests)) return std::nullopt;
  fs::path path;
  if (tool_path) {
    path = fs::path(std::u8string(tool_path->begin(), tool_path->end()));
  } else if (!program.built_tool_native.empty()) {
    path = fs::path(program.built_tool_native);
  } else {
    complain(program, "no tool to check: name one with --tool PATH\n(%s --help tells more)\n",
             std::string(program.name));
    return 2;
  }
  std::optional<ToolPath> found = tool_at(program, path);
  if (!found) return 2;
  tool = std::move(*found);
  return std::nullopt;
}

}  // namespace hook_chain

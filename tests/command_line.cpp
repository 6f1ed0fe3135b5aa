#include "command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
      "--gtest_output=xml:FILE and the rest (--gtest_help lists them). A filter\n"
      "that matches no test is an error (exit status 2), as a typo in it would\n"
      "otherwise pass with 0 tests.\n",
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

/// Whether `arg` asks GoogleTest for its help: --gtest_help in any of the
/// prefixes it takes (--, - or /). It answers any other word of its prefix
/// that it does not know with its help too, but that one is a mistake.
bool asks_for_gtest_help(std::string_view arg) {
  for (const std::string_view prefix : {"--", "-", "/"}) {
    if (arg.starts_with(prefix)) {
      const std::string_view name = arg.substr(prefix.size());
      return name == "gtest_help" || name == "gtest-help";
    }
  }
  return false;
}

/// Whether this process is one of several shards (GTEST_TOTAL_SHARDS above
/// 1), whose share of the tests may be none when the others have them all.
bool one_of_several_shards() {
  const std::optional<std::string> total = platform::environment_text("GTEST_TOTAL_SHARDS");
  return total && std::atoi(total->c_str()) > 1;
}

/// Notes whether a run had no test to run: GoogleTest calls it only when it
/// runs tests, after its filter and its shards have chosen them, and not for
/// a listing or its help.
class EmptyRunListener : public testing::EmptyTestEventListener {
 public:
  explicit EmptyRunListener(bool& empty) : empty_(empty) {}
  void OnTestIterationStart(const testing::UnitTest& unit_test, int) override {
    if (unit_test.test_to_run_count() == 0) empty_ = true;
  }

 private:
  bool& empty_;
};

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
  // GoogleTest has printed its help, and leaves the word that asked for it.
  if (rest_count == 2 && asks_for_gtest_help(rest[1])) return 0;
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

int run_all_tests(std::string_view program) {
  bool empty = false;
  // GoogleTest owns the listener once it is appended.
  testing::UnitTest::GetInstance()->listeners().Append(new EmptyRunListener(empty));
  const int status = RUN_ALL_TESTS();
  if (status != 0 || !empty || one_of_several_shards()) return status;
  const std::string filter = GTEST_FLAG_GET(filter);
  std::fprintf(stderr,
               "%.*s: no test matches the filter \"%s\" (--gtest_filter or GTEST_FILTER), so "
               "nothing was checked\n",
               static_cast<int>(program.size()), program.data(), filter.c_str());
  return 2;
}

}  // namespace hook_chain

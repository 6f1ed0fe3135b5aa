// platform::Child against a helper child (test_child) that misbehaves on
// purpose. These are the faults an end-to-end run of the tool cannot show:
// a leaked pipe end, a deadlock on a full pipe, a write that kills the test
// process, a child that outlives its handle.

#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "flood_pattern.h"
#include "platform/files.h"
#include "platform/temp_dir.h"

#ifdef _WIN32
#include <stdlib.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
namespace fs = std::filesystem;
using platform::Child;
using Env = std::vector<std::pair<std::string, std::string>>;

fs::path test_child() { return fs::path(TEST_CHILD); }

Child start(std::vector<std::string> args, Env env = {}) {
  return Child::spawn(
      {.program = test_child(), .args = std::move(args), .env_overrides = std::move(env)});
}

struct RunResult {
  std::int32_t status;
  std::string out;
  std::string err;
};

/// One whole run: spawn, write all input, drain, wait.
RunResult run(std::vector<std::string> args, std::string_view input = {}, Env env = {}) {
  Child child = start(std::move(args), std::move(env));
  child.write_all(input);
  platform::CapturedOutput captured = child.drain();
  const std::int32_t status = child.wait();
  return {status, std::move(captured.out), std::move(captured.err)};
}

/// Where two long byte strings part, so a failure does not print megabytes.
std::string first_difference(std::string_view actual, std::string_view expected) {
  if (actual == expected) return "equal";
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return "got " + std::to_string(actual.size()) + " bytes, expected " +
         std::to_string(expected.size()) + ", first difference at byte " +
         std::to_string(a - actual.begin());
}

/// Runs `body(thread, iteration)` on `threads` threads at once and returns
/// every failure it reported or threw, so the main thread can check them.
template <typename Body>
std::vector<std::string> on_threads(int threads, int iterations, Body body) {
  std::vector<std::vector<std::string>> failures(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto& mine = failures[static_cast<std::size_t>(t)];
      for (int i = 0; i < iterations; ++i) {
        try {
          if (std::optional<std::string> failure = body(t, i)) mine.push_back(*failure);
        } catch (const std::exception& error) {
          mine.push_back(error.what());
        }
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  std::vector<std::string> all;
  for (auto& list : failures) all.insert(all.end(), list.begin(), list.end());
  return all;
}

/// The parent's environment, entry by entry.
std::vector<std::string> own_environment() {
#ifdef _WIN32
  char** entries = _environ;
#else
  char** entries = environ;
#endif
  std::vector<std::string> result;
  for (char** entry = entries; *entry != nullptr; ++entry) result.emplace_back(*entry);
  return result;
}

bool names_variable(std::string_view entry, std::string_view name) {
  // Windows keeps per-drive directories in entries like "=C:=C:\x".
  const std::string_view entry_name = entry.substr(0, entry.find('=', 1));
#ifdef _WIN32
  // and compares names without regard to case.
  return entry_name.size() == name.size() &&
         std::equal(
             entry_name.begin(), entry_name.end(), name.begin(),
             [](unsigned char a, unsigned char b) { return std::toupper(a) == std::toupper(b); });
#else
  return entry_name == name;
#endif
}

std::vector<std::string> split_on_nul(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    parts.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return parts;
}

// ---------------------------------------------------------------------------
// Exit status

TEST(Child, reports_the_exit_status) {
  for (int status : {0, 1, 42, 255}) {
    EXPECT_EQ(run({"exit", std::to_string(status)}).status, status);
  }
}

#ifndef _WIN32
TEST(Child, reports_a_signal_as_minus_its_number) {
  for (int signal_number : {SIGKILL, SIGTERM, SIGSEGV}) {
    EXPECT_EQ(run({"kill-self", std::to_string(signal_number)}).status, -signal_number)
        << strsignal(signal_number);
  }
}

TEST(Child, starts_with_no_signal_blocked) {
  // A thread that blocks a signal must not pass the mask on: the child would
  // then survive raising it.
  std::int32_t status = 0;
  std::thread([&status] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    status = run({"kill-self", std::to_string(SIGTERM)}).status;
  }).join();
  EXPECT_EQ(status, -SIGTERM);
}

TEST(Child, starts_with_default_sigpipe) {
  // Our main ignores SIGPIPE, and an ignored signal survives exec; a tool
  // under test must still die of a closed output like it would in a shell.
  struct sigaction own {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &own), 0);
  ASSERT_EQ(own.sa_handler, SIG_IGN) << "precondition: main ignores SIGPIPE";
  const RunResult result = run({"sigpipe"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "default");
}
#endif

// ---------------------------------------------------------------------------
// Output and input

TEST(Child, a_closed_output_breaks_the_childs_first_write) {
  // As for a host that gave up on a hook: not a sink that takes everything,
  // a pipe with no reader, so that a child sees its reply go nowhere.
  const platform::RunResult result = platform::run({.program = test_child(),
                                                    .args = {"print", "reply", "after it"},
                                                    .env_overrides = {},
                                                    .close_output = true},
                                                   {});
#ifdef _WIN32
  EXPECT_EQ(result.exit_status, 3) << "the write to standard output should fail";
#else
  EXPECT_EQ(result.exit_status, -SIGPIPE);
#endif
  EXPECT_EQ(result.output.out, "");
  EXPECT_EQ(result.output.err, "") << "the child should have stopped at its first write";
}

TEST(Child, empty_output_gives_empty_text) {
  const RunResult result = run({"exit", "0"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST(Child, keeps_standard_output_and_error_apart) {
  struct Case {
    std::string out;
    std::string err;
  };
  for (const Case& c : {Case{"to out", "to err"}, Case{"", "only err\n"}, Case{"only out\n", ""}}) {
    const RunResult result = run({"print", c.out, c.err});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(Child, input_arrives_byte_for_byte) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::string_view inputs[] = {
      ""sv,          "no trailing newline"sv, "\0"sv,
      "a\0b\0\0c"sv, "line\r\nline\n\r"sv,    "\x1A after a DOS end of file"sv,
      every_byte,
  };
  for (std::string_view input : inputs) {
    const RunResult result = run({"echo"}, input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(first_difference(result.out, input), "equal");
    EXPECT_EQ(result.err, "");
  }
}

TEST(Child, drains_both_outputs_together_without_deadlock) {
  // Several MiB on each pipe, far beyond any pipe buffer, written in
  // alternating chunks before the child reads its input. The input is small
  // on purpose: write_all comes before drain, so it must fit in the pipe.
  constexpr std::size_t kSize = 6 << 20;
  const std::string_view input = "the input, after the flood\0 and no newline"sv;
  const RunResult result = run({"flood", std::to_string(kSize)}, input);
  EXPECT_EQ(result.status, 0);
  using unit_test::FloodStream;
  EXPECT_EQ(first_difference(result.out,
                             unit_test::flood_bytes(kSize, FloodStream::out) + std::string(input)),
            "equal");
  EXPECT_EQ(first_difference(result.err, unit_test::flood_bytes(kSize, FloodStream::err)), "equal");
}

TEST(Child, writing_to_a_closed_input_is_broken_pipe) {
  Child child = start({"close-stdin-and-sleep"});
  // Far more than a pipe holds, so the write is still going when the child
  // closes its end, whenever that happens.
  const std::string big(8 << 20, 'x');
  try {
    child.write_all(big);
    ADD_FAILURE() << "write_all to a closed input returned normally";
  } catch (const std::system_error& error) {
    EXPECT_TRUE(error.code() == std::errc::broken_pipe) << error.code() << ": " << error.what();
  }
  // The child sleeps on; destroying the handle ends it.
}

// ---------------------------------------------------------------------------
// Reading late, and input in pieces

TEST(Child, a_small_output_pipe_blocks_the_writer_until_drained) {
#ifdef __APPLE__
  GTEST_SKIP() << "macOS keeps its own pipe size";
#endif
  // As a host that reads late through a 4 KiB pipe: the child's one write
  // of more than that cannot finish until the reading starts.
  constexpr std::size_t kPipe = 4096;
  constexpr std::size_t kSize = 20000;
  Child child = Child::spawn({.program = test_child(),
                              .args = {"write-once", std::to_string(kSize)},
                              .env_overrides = {},
                              .output_pipe_size = kPipe});
  ASSERT_EQ(child.wait_for_output(kPipe, 30s), platform::OutputWait::kFull);
  // The child can neither exit nor get more into the pipe, so this holds
  // however long the wait; with the system's 64 KiB pipe the write would
  // have gone through whole. Windows counts the blocked write's bytes as
  // unread, so there only the exit shows.
#ifdef _WIN32
  constexpr std::size_t kMore = kSize + 1;
#else
  constexpr std::size_t kMore = kPipe + 1;
#endif
  EXPECT_EQ(child.wait_for_output(kMore, 100ms), platform::OutputWait::kTimedOut);
  const platform::CapturedOutput captured = child.drain();
  EXPECT_EQ(
      first_difference(captured.out, unit_test::flood_bytes(kSize, unit_test::FloodStream::out)),
      "equal");
  EXPECT_EQ(captured.err, std::to_string(kSize)) << "the single write should have taken it all";
  EXPECT_EQ(child.wait(), 0);
}

TEST(Child, waiting_for_output_reports_an_exit_without_reaping) {
  Child child = start({"exit", "7"});
  EXPECT_EQ(child.wait_for_output(1, 30s), platform::OutputWait::kExited);
  EXPECT_EQ(child.drain().out, "");
  EXPECT_EQ(child.wait(), 7) << "the exit status was lost";
}

TEST(Child, output_that_is_there_counts_before_the_exit) {
  Child child = start({"print", "hello", ""});
  // Six bytes never come, so this returns only once the child has exited.
  ASSERT_EQ(child.wait_for_output(6, 30s), platform::OutputWait::kExited);
  EXPECT_EQ(child.wait_for_output(5, 30s), platform::OutputWait::kFull);
  EXPECT_EQ(child.drain().out, "hello") << "waiting must read nothing";
  EXPECT_EQ(child.wait(), 0);
}

TEST(Child, closing_the_input_gives_the_child_end_of_file_before_any_drain) {
  Child child = start({"echo"});
  child.write_all("x");
  child.close_input();
  child.close_input();  // a second close is harmless
  EXPECT_EQ(child.wait_for_output(2, 30s), platform::OutputWait::kExited);
  EXPECT_EQ(child.drain().out, "x");
  EXPECT_EQ(child.wait(), 0);
}

TEST(Child, input_waited_on_piece_by_piece_reaches_separate_reads) {
  // A two-byte character split across the first two pieces, as a host's
  // input may arrive; written all at once, the child would likely get it in
  // one read, or in two only by luck of its start-up time.
  const std::string_view pieces[] = {"a\xC3"sv, "\xA9"sv, "b\n"sv};
  Child child = start({"read-pieces"});
  std::string sent;
  for (const std::string_view piece : pieces) {
    child.write_all(piece);
    sent += piece;
    const bool read = child.wait_until_input_read(30s);
#if defined(__linux__) || defined(_WIN32)
    ASSERT_TRUE(read) << "the child never read " << sent.size() << " bytes";
#else
    EXPECT_FALSE(read) << "only Linux and Windows can tell";
    GTEST_SKIP() << "this system cannot tell when the child has read its input";
#endif
  }
  child.close_input();
  const platform::CapturedOutput captured = child.drain();
  EXPECT_EQ(captured.out, sent);
  EXPECT_EQ(captured.err, "2 1 2") << "the sizes of the child's reads";
  EXPECT_EQ(child.wait(), 0);
}

TEST(Child, waiting_for_input_to_be_read_gives_up_at_the_limit) {
  // The child sleeps and never reads, so the byte stays in the pipe.
  Child child = start({"sleep", "300"});
  child.write_all("x");
  EXPECT_FALSE(child.wait_until_input_read(50ms));
  // Still usable afterwards: the wait must leave the input as it was.
  child.write_all("y");
}

// ---------------------------------------------------------------------------
// Seeing a child blocked

TEST(Child, a_child_is_seen_blocked_only_while_it_waits_with_the_file_open) {
#ifndef __linux__
  Child sleeper = start({"sleep", "300"});
  EXPECT_EQ(sleeper.wait_until_blocked(50ms), platform::BlockedWait::kCannotTell);
  GTEST_SKIP() << "only Linux can tell";
#endif
  const platform::TempDir dir("unit-process-");
  const fs::path held = dir.path() / "held";
  const fs::path other = dir.path() / "other";
  platform::write_file(held, "x");
  platform::write_file(other, "y");
  // A shell between us and the child that holds the file: the wait looks at
  // every process the child started, as a tool behind a launcher.
  Child child = Child::spawn(
      {.program = "/bin/sh",
       .args = {"-c", "\"$0\" hold-open \"$1\"; exit $?", test_child().string(), held.string()},
       .env_overrides = {}});
  EXPECT_EQ(child.wait_until_blocked(30s, held), platform::BlockedWait::kBlocked);
  EXPECT_EQ(child.wait_until_blocked(30s), platform::BlockedWait::kBlocked);
  EXPECT_EQ(child.wait_until_blocked(100ms, other), platform::BlockedWait::kTimedOut)
      << "no process of the child has that file open";
  child.close_input();
  EXPECT_EQ(child.wait_until_blocked(30s, held), platform::BlockedWait::kExited);
  EXPECT_EQ(child.drain().err, "");
  EXPECT_EQ(child.wait(), 0);
}

TEST(Child, a_child_that_runs_is_not_seen_blocked) {
#ifndef __linux__
  GTEST_SKIP() << "only Linux can tell";
#endif
  Child child = start({"spin", "60"});
  EXPECT_EQ(child.wait_until_blocked(200ms), platform::BlockedWait::kTimedOut);
}

TEST(Child, arguments_arrive_unchanged) {
  // On Windows the arguments travel as one command line that the child
  // splits again; every case here is one that a naive quoting breaks.
  const std::vector<std::string> arguments = {
      "plain",
      "two words",
      "",
      " ",
      "tab\there",
      "line\nbreak",
      "\"",
      "say \"hi\"",
      "\"\"",
      "trailing backslash\\",
      "trailing\\\\",
      "\\",
      "unquoted\\trailing\\",
      "unquoted\\\"quote",
      "backslash before quote\\\"",
      "two backslashes before quote\\\\\"x",
      "C:\\Program Files\\pelk\\",
      "\\\\server\\share",
      "Gr\u00fc\u00dfe \u65e5\u672c\u8a9e \U0001F600",
      "%PATH% ^ & | < > ( )",
  };
  std::vector<std::string> args{"args"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  const RunResult result = run(args);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(split_on_nul(result.out), arguments);
}

// ---------------------------------------------------------------------------
// Spawn failures

TEST(Child, missing_program_is_no_such_file_or_directory) {
  const platform::TempDir dir("unit-process-");
  try {
    Child::spawn({.program = dir.path() / "no-such-program", .args = {}, .env_overrides = {}});
    ADD_FAILURE() << "spawning a missing program succeeded";
  } catch (const std::system_error& error) {
    EXPECT_TRUE(error.code() == std::errc::no_such_file_or_directory)
        << error.code() << ": " << error.what();
  }
}

// ---------------------------------------------------------------------------
// Environment

TEST(Child, env_override_reaches_the_child_only) {
  ASSERT_EQ(std::getenv("UNIT_TESTS_ADDED"), nullptr) << "precondition";
  const RunResult result =
      run({"env", "UNIT_TESTS_ADDED"}, {}, {{"UNIT_TESTS_ADDED", "added value"}});
  EXPECT_EQ(result.out, "added value\n");
  EXPECT_EQ(std::getenv("UNIT_TESTS_ADDED"), nullptr) << "the parent's environment changed";
  EXPECT_EQ(run({"env", "UNIT_TESTS_ADDED"}).out, "") << "the override outlived its run";
}

TEST(Child, env_override_replaces_an_inherited_variable_and_keeps_the_rest) {
  // PATH is the one variable every environment has. Replacing it is safe:
  // the child is started by absolute path, and on Windows it links
  // statically, so it needs no DLL found through PATH.
  const std::vector<std::string> parent = own_environment();
  ASSERT_TRUE(std::any_of(parent.begin(), parent.end(), [](const std::string& e) {
    return names_variable(e, "PATH");
  })) << "precondition: the test process has PATH";

  const RunResult result =
      run({"environment"}, {}, {{"PATH", "unit-tests-replaced"}, {"UNIT_TESTS_ADDED", "added"}});
  ASSERT_EQ(result.status, 0);
  std::vector<std::string> child = split_on_nul(result.out);

  std::vector<std::string> expected;
  for (const std::string& entry : parent) {
    if (!names_variable(entry, "PATH")) expected.push_back(entry);
  }
  expected.push_back("PATH=unit-tests-replaced");
  expected.push_back("UNIT_TESTS_ADDED=added");
  std::sort(child.begin(), child.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(child, expected);
}

TEST(Child, concurrent_runs_each_see_their_own_override) {
  const std::vector<std::string> failures = on_threads(8, 20, [](int t, int i) {
    const std::string token = "thread-" + std::to_string(t) + "-run-" + std::to_string(i);
    const RunResult result = run({"env", "UNIT_TESTS_TOKEN"}, {}, {{"UNIT_TESTS_TOKEN", token}});
    std::optional<std::string> failure;
    if (result.status != 0 || result.out != token + "\n") {
      failure = token + " saw status " + std::to_string(result.status) + ", value: " + result.out;
    }
    return failure;
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Descriptors

#ifndef _WIN32
/// The descriptors open in this process, except the listing's own.
std::vector<int> own_descriptors() {
#ifdef __linux__
  DIR* dir = opendir("/proc/self/fd");
#else
  DIR* dir = opendir("/dev/fd");
#endif
  if (dir == nullptr) throw std::system_error(errno, std::generic_category(), "opendir");
  std::vector<int> fds;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const int fd = std::stoi(entry->d_name);
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

TEST(Child, no_pipe_of_one_run_is_open_in_the_child_of_another) {
  // Descriptors this process already had without close-on-exec (a make
  // jobserver's, say) reach every child, and are none of Child's business.
  // Everything else a child sees beyond 0, 1 and 2 leaked from a concurrent
  // run.
  std::set<int> expected_set{0, 1, 2};
  for (int fd : own_descriptors()) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) expected_set.insert(fd);
  }
  std::string expected;
  for (int fd : expected_set) expected += (expected.empty() ? "" : " ") + std::to_string(fd);
  if (expected != "0 1 2") std::cout << "inherited by every child: " << expected << '\n';

  const std::vector<std::string> failures = on_threads(8, 20, [&expected](int t, int i) {
    const RunResult result = run({"list-fds"});
    std::optional<std::string> failure;
    if (result.status != 0 || result.out != expected) {
      failure = "thread " + std::to_string(t) + " run " + std::to_string(i) + ": status " +
                std::to_string(result.status) + ", descriptors " + result.out;
    }
    return failure;
  });
  EXPECT_EQ(failures, std::vector<std::string>{}) << "expected descriptors " << expected;
}

TEST(Child, leaves_no_descriptor_open_in_the_parent) {
  // After whole runs, failed spawns and abandoned children alike.
  const platform::TempDir dir("unit-process-");
  const std::vector<int> before = own_descriptors();
  for (int i = 0; i < 20; ++i) {
    run({"echo"}, "x");
    EXPECT_THROW(
        Child::spawn({.program = dir.path() / "no-such-program", .args = {}, .env_overrides = {}}),
        std::system_error);
    Child abandoned = start({"sleep", "300"});
  }
  EXPECT_EQ(own_descriptors(), before);
}
#endif

#ifdef _WIN32
struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

struct InheritablePipe {
  OwnedHandle read;
  OwnedHandle write;
};

/// A pipe whose both ends are inheritable, as code that knows nothing of our
/// handle list would create it.
InheritablePipe inheritable_pipe() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 0)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "CreatePipe");
  }
  return {OwnedHandle(read), OwnedHandle(write)};
}

TEST(Child, an_inheritable_handle_of_the_parent_stays_out_of_the_child) {
  // Whether a child holds a pipe end shows from the other end: a pipe whose
  // every write end is closed reads as broken, and one whose every read end
  // is closed refuses writes. Neither blocks, whatever the answer.
  InheritablePipe for_write_end = inheritable_pipe();
  InheritablePipe for_read_end = inheritable_pipe();
  Child child = start({"echo"});  // runs until its input closes
  for_write_end.write.reset();
  for_read_end.read.reset();

  DWORD available = 0;
  const BOOL peeked =
      ::PeekNamedPipe(for_write_end.read.get(), nullptr, 0, nullptr, &available, nullptr);
  const DWORD peek_error = peeked ? ERROR_SUCCESS : ::GetLastError();
  DWORD written = 0;
  const BOOL wrote = ::WriteFile(for_read_end.write.get(), "x", 1, &written, nullptr);
  const DWORD write_error = wrote ? ERROR_SUCCESS : ::GetLastError();

  EXPECT_EQ(child.drain().out, "");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(peek_error, static_cast<DWORD>(ERROR_BROKEN_PIPE))
      << "the child holds the write end of a pipe of the parent";
  EXPECT_NE(write_error, static_cast<DWORD>(ERROR_SUCCESS))
      << "the child holds the read end of a pipe of the parent";
}
#endif

// ---------------------------------------------------------------------------
// Lifetime

TEST(Child, destroying_without_wait_returns_promptly) {
  const auto started = std::chrono::steady_clock::now();
  { Child child = start({"sleep", "300"}); }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(Child, moved_from_handle_leaves_the_child_alone) {
  std::optional<Child> first(start({"echo"}));
  Child second(std::move(*first));
  first.reset();  // must neither kill the child nor close its pipes
  second.write_all("still here");
  EXPECT_EQ(second.drain().out, "still here");
  EXPECT_EQ(second.wait(), 0);
}

#ifdef _WIN32
using Pid = DWORD;
// A Windows process leaves nothing to reap; it runs or it has ended.
enum class ChildState { running, ended };
constexpr ChildState kGone = ChildState::ended;

/// Whether the process `pid` still runs.
ChildState state_of(Pid pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return ChildState::ended;  // no such process any more
  const DWORD result = ::WaitForSingleObject(process, 0);
  ::CloseHandle(process);
  return result == WAIT_TIMEOUT ? ChildState::running : ChildState::ended;
}
#else
using Pid = pid_t;
enum class ChildState { running, exited_unreaped, reaped };
constexpr ChildState kGone = ChildState::reaped;

/// What became of our child `pid`, without reaping it.
ChildState state_of(Pid pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == ECHILD) return ChildState::reaped;
    throw std::system_error(errno, std::generic_category(), "waitid");
  }
  return info.si_pid == 0 ? ChildState::running : ChildState::exited_unreaped;
}
#endif

std::ostream& operator<<(std::ostream& out, ChildState state) {
  switch (state) {
    case ChildState::running:
      return out << "running";
#ifdef _WIN32
    case ChildState::ended:
      return out << "ended";
#else
    case ChildState::exited_unreaped:
      return out << "exited, not reaped";
    case ChildState::reaped:
      return out << "reaped";
#endif
  }
  return out << "unknown";
}

/// The process id that test_child writes to `pid_file`, once it is there.
Pid wait_for_pid(const fs::path& pid_file) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    // Windows may refuse to open the file while the child's rename onto it
    // is still finishing, so a failed read is retried like a missing file.
    std::error_code ignored;
    if (fs::exists(pid_file, ignored)) {
      try {
        const std::string text = platform::read_file(pid_file);
        if (text.ends_with('\n')) return static_cast<Pid>(std::stoll(text));
      } catch (const fs::filesystem_error&) {
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the child never wrote " + platform::to_utf8(pid_file));
    }
    std::this_thread::sleep_for(5ms);
  }
}

/// Starts a child that writes its process id to a file and then sleeps, and
/// waits for the id.
std::pair<Child, Pid> start_sleeper(const fs::path& pid_file) {
  Child child = start({"sleep", "300", platform::to_utf8(pid_file)});
  const Pid pid = wait_for_pid(pid_file);
  return {std::move(child), pid};
}

TEST(Child, destroying_without_wait_kills_and_reaps) {
  const platform::TempDir dir("unit-process-");
  Pid pid = 0;
  {
    auto [child, child_pid] = start_sleeper(dir.path() / "pid");
    pid = child_pid;
    ASSERT_EQ(state_of(pid), ChildState::running);
  }
  EXPECT_EQ(state_of(pid), kGone);
}

TEST(Child, move_assignment_kills_and_reaps_the_replaced_child) {
  const platform::TempDir dir("unit-process-");
  auto [child, pid] = start_sleeper(dir.path() / "pid");
  ASSERT_EQ(state_of(pid), ChildState::running);
  child = start({"exit", "7"});
  EXPECT_EQ(state_of(pid), kGone) << "the replaced child outlived its handle";
  child.drain();
  EXPECT_EQ(child.wait(), 7);
}

#ifndef _WIN32
TEST(Child, destroying_an_exited_child_without_wait_reaps_it) {
  const platform::TempDir dir("unit-process-");
  Pid pid = 0;
  {
    auto [child, child_pid] = start_sleeper(dir.path() / "pid");
    pid = child_pid;
    ::kill(pid, SIGTERM);
    while (state_of(pid) == ChildState::running) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(state_of(pid), ChildState::exited_unreaped);
  }
  EXPECT_EQ(state_of(pid), ChildState::reaped);
}
#endif

// ---------------------------------------------------------------------------
// Whole runs

platform::SpawnOptions options_for(std::vector<std::string> args) {
  return {.program = test_child(), .args = std::move(args), .env_overrides = {}};
}

TEST(Run, writes_input_while_draining_both_outputs) {
  // The child writes 8 MiB to each output before it reads any of its 8 MiB
  // of input, then echoes the input. Written all before the outputs were
  // read, the input would wait on a child that waits on us.
  constexpr std::size_t kSize = 8 << 20;
  using unit_test::FloodStream;
  const std::string input = unit_test::flood_bytes(kSize, FloodStream::in);
  const platform::RunResult result =
      platform::run(options_for({"flood", std::to_string(kSize)}), input);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(
      first_difference(result.output.out, unit_test::flood_bytes(kSize, FloodStream::out) + input),
      "equal");
  EXPECT_EQ(first_difference(result.output.err, unit_test::flood_bytes(kSize, FloodStream::err)),
            "equal");
}

TEST(Run, writes_all_input_to_a_child_that_closed_its_outputs) {
  // Both outputs end long before the input does; the run must not stop
  // writing (and then wait forever) when they do.
  constexpr std::size_t kSize = 1 << 20;
  const std::string input(kSize, 'i');
  const platform::RunResult result =
      platform::run(options_for({"close-outputs-and-count", std::to_string(kSize)}), input);
  EXPECT_EQ(result.exit_status, 0) << "the child did not read all " << kSize << " bytes";
  EXPECT_EQ(result.output.out, "");
  EXPECT_EQ(result.output.err, "");
}

TEST(Run, a_child_that_closes_its_input_early_is_broken_pipe_and_is_ended) {
  const platform::TempDir dir("unit-process-");
  const fs::path pid_file = dir.path() / "pid";
  // Far more than a pipe holds, so the write is still going when the child
  // closes its end.
  const std::string big(8 << 20, 'x');
  try {
    platform::run(options_for({"close-stdin-and-sleep", platform::to_utf8(pid_file)}), big);
    ADD_FAILURE() << "run against a closed input returned normally";
  } catch (const std::system_error& error) {
    EXPECT_TRUE(error.code() == std::errc::broken_pipe) << error.code() << ": " << error.what();
  }
  // The child closed its input only after writing the file, and it would
  // sleep for a minute: gone now means run ended it.
  EXPECT_EQ(state_of(wait_for_pid(pid_file)), kGone);
}

}  // namespace

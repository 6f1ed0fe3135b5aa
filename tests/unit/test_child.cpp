// The child program of the process tests: one subcommand per behaviour that a
// test needs from the other end of the pipes.
//
//   exit N                    exit with status N
//   print OUT ERR             write OUT to standard output and ERR to standard error
//   echo                      copy standard input to standard output
//   env NAME                  print the value of every entry named NAME, one a line
//   environment               print every entry of the environment, each ended by NUL
//   flood BYTES               write BYTES to both outputs, interleaved, then echo
//   close-stdin-and-sleep [PID_FILE]
//                             write the process id to PID_FILE, close standard
//                             input, then sleep (at most a minute)
//   close-outputs-and-count BYTES
//                             close both outputs, read standard input to its
//                             end; exit 0 when it held BYTES bytes, else 1
//   sleep SECONDS [PID_FILE]  write the process id to PID_FILE, then sleep
//   read-pieces               copy standard input to standard output, one
//                             read at a time, and print to standard error the
//                             size of each read, space separated
//   write-once BYTES          write BYTES of the flood pattern to standard
//                             output in a single write, then print to standard
//                             error how many bytes that write took
//   hold-open PATH            open PATH, then read standard input to its end
//   spin SECONDS              run without pause for SECONDS, then exit
//   list-fds                  print the open descriptors, ascending, space separated
//   args [ARG...]             print each ARG as UTF-8, each ended by NUL; on
//                             Windows as CommandLineToArgvW reads the command
//                             line, since the narrow argv of MinGW's runtime
//                             is in the ANSI code page
//   kill-self SIGNAL          raise SIGNAL (POSIX)
//   sigpipe                   print whether SIGPIPE is "default" or "ignored" (POSIX)
//
// Status 2 is a usage error and 3 a failed write, so a test never mistakes
// either for the status it asked for.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "flood_pattern.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>
#else
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

constexpr int kUsage = 2;
constexpr int kWriteFailed = 3;

char** environment_entries() {
#ifdef _WIN32
  return _environ;
#else
  return environ;
#endif
}

bool same_name(std::string_view a, std::string_view b) {
#ifdef _WIN32
  // Windows looks names up without regard to case.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::toupper(x) == std::toupper(y);
         });
#else
  return a == b;
#endif
}

bool put(std::FILE* stream, std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() &&
         std::fflush(stream) == 0;
}

int copy_input_to_output() {
  std::vector<char> buffer(65536);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), stdin);
    if (n > 0 && !put(stdout, std::string_view(buffer.data(), n))) return kWriteFailed;
    if (n < buffer.size()) return std::ferror(stdin) ? kWriteFailed : 0;
  }
}

int print_env(std::string_view name) {
  std::string values;
  for (char** entry = environment_entries(); *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Windows keeps per-drive directories in entries like "=C:=C:\x", so the
    // separator is the first '=' after the first character.
    const std::size_t equals = text.find('=', 1);
    if (equals != std::string_view::npos && same_name(text.substr(0, equals), name)) {
      values.append(text.substr(equals + 1)).push_back('\n');
    }
  }
  return put(stdout, values) ? 0 : kWriteFailed;
}

int print_environment() {
  std::string entries;
  for (char** entry = environment_entries(); *entry != nullptr; ++entry) {
    entries.append(*entry).push_back('\0');
  }
  return put(stdout, entries) ? 0 : kWriteFailed;
}

int flood(std::size_t size) {
  // Alternate chunks, so that a parent reading one pipe to its end before the
  // other stalls on whichever it is not reading.
  constexpr std::size_t kChunk = 65536;
  using unit_test::FloodStream;
  const std::string out = unit_test::flood_bytes(size, FloodStream::out);
  const std::string err = unit_test::flood_bytes(size, FloodStream::err);
  for (std::size_t at = 0; at < size; at += kChunk) {
    if (!put(stderr, std::string_view(err).substr(at, kChunk)) ||
        !put(stdout, std::string_view(out).substr(at, kChunk))) {
      return kWriteFailed;
    }
  }
  return copy_input_to_output();
}

void write_pid_file(const char* pid_file) {
  if (pid_file == nullptr) return;
#ifdef _WIN32
  const long long pid = _getpid();
#else
  const long long pid = getpid();
#endif
  // Written beside the file and renamed onto it, so a reader never sees a
  // partial number.
  const std::filesystem::path path(pid_file);
  std::filesystem::path partial = path;
  partial += ".partial";
  std::ofstream(partial) << pid << '\n';
  std::filesystem::rename(partial, path);
}

int sleep_for(int seconds, const char* pid_file) {
  write_pid_file(pid_file);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}

int close_outputs_and_count(std::size_t expected) {
  std::fclose(stdout);
  std::fclose(stderr);
  std::vector<char> buffer(65536);
  std::size_t total = 0;
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), stdin)) total += n;
  return total == expected && !std::ferror(stdin) ? 0 : 1;
}

/// One read of standard input straight from the system, so that the sizes
/// show how the input arrived; 0 at end of file, -1 on an error.
long long read_once(char* buffer, std::size_t size) {
#ifdef _WIN32
  DWORD count = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(size), &count,
                nullptr)) {
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return count;
#else
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
#endif
}

int read_pieces() {
  std::vector<char> buffer(65536);
  std::string sizes;
  for (;;) {
    const long long n = read_once(buffer.data(), buffer.size());
    if (n < 0) return kWriteFailed;
    if (n == 0) break;
    sizes += (sizes.empty() ? "" : " ") + std::to_string(n);
    if (!put(stdout, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return kWriteFailed;
    }
  }
  return put(stderr, sizes) ? 0 : kWriteFailed;
}

int write_once(std::size_t size) {
  const std::string bytes = unit_test::flood_bytes(size, unit_test::FloodStream::out);
#ifdef _WIN32
  DWORD written = 0;
  if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(size), &written,
                 nullptr)) {
    return kWriteFailed;
  }
  const long long took = written;
#else
  const long long took = write(STDOUT_FILENO, bytes.data(), size);
  if (took < 0) return kWriteFailed;
#endif
  return put(stderr, std::to_string(took)) ? 0 : kWriteFailed;
}

int list_fds() {
#if defined(_WIN32)
  return kUsage;  // handles are not small numbers that can be listed
#else
#ifdef __linux__
  const char* directory = "/proc/self/fd";
#else
  const char* directory = "/dev/fd";
#endif
  DIR* dir = opendir(directory);
  if (dir == nullptr) return kUsage;
  std::vector<int> fds;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const int fd = std::atoi(entry->d_name);
    // The directory's own descriptor is an artefact of listing.
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string text;
  for (int fd : fds) text += (text.empty() ? "" : " ") + std::to_string(fd);
  return put(stdout, text) ? 0 : kWriteFailed;
#endif
}

#ifdef _WIN32
std::string utf8_of(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return "<not convertible>";
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), length, nullptr, nullptr);
  utf8.pop_back();  // the converted terminator
  return utf8;
}
#endif

/// Prints the arguments after `args`, each ended by NUL.
int print_arguments([[maybe_unused]] const std::vector<std::string_view>& narrow) {
  std::string text;
#ifdef _WIN32
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return kUsage;
  // Program name and subcommand first.
  for (int i = 2; i < count; ++i) text.append(utf8_of(wide[i])).push_back('\0');
  LocalFree(wide);
#else
  for (std::size_t i = 1; i < narrow.size(); ++i) text.append(narrow[i]).push_back('\0');
#endif
  return put(stdout, text) ? 0 : kWriteFailed;
}

#ifndef _WIN32
int kill_self(int signal_number) {
  // A core file would land in the test's working directory.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // A sanitizer runtime catches SIGSEGV to print a report and exit 1.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
  return kUsage;  // the signal did not end us
}

int print_sigpipe_disposition() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) != 0) return kUsage;
  return put(stdout, current.sa_handler == SIG_IGN ? "ignored" : "default") ? 0 : kWriteFailed;
}
#endif

/// Keeps `path` open while it reads standard input to its end: a child that
/// holds a file and waits.
int hold_open(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return kUsage;
  char buffer[4096];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  std::fclose(file);
  return 0;
}

/// Runs without a pause, as a child busy with work, for `seconds`.
int spin(int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  volatile unsigned long turns = 0;
  while (std::chrono::steady_clock::now() < end) turns = turns + 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes in, bytes out: no CR LF translation, no end of file at ^Z.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return kUsage;
  const std::string_view command = args[0];
  if (command == "exit" && args.size() == 2) return std::atoi(argv[2]);
  if (command == "print" && args.size() == 3) {
    return put(stdout, args[1]) && put(stderr, args[2]) ? 0 : kWriteFailed;
  }
  if (command == "echo" && args.size() == 1) return copy_input_to_output();
  if (command == "env" && args.size() == 2) return print_env(args[1]);
  if (command == "environment" && args.size() == 1) return print_environment();
  if (command == "flood" && args.size() == 2) return flood(std::strtoull(argv[2], nullptr, 10));
  if (command == "close-stdin-and-sleep" && args.size() <= 2) {
    write_pid_file(args.size() == 2 ? argv[2] : nullptr);
    std::fclose(stdin);
    return sleep_for(60, nullptr);
  }
  if (command == "close-outputs-and-count" && args.size() == 2) {
    return close_outputs_and_count(std::strtoull(argv[2], nullptr, 10));
  }
  if (command == "sleep" && (args.size() == 2 || args.size() == 3)) {
    return sleep_for(std::atoi(argv[2]), args.size() == 3 ? argv[3] : nullptr);
  }
  if (command == "read-pieces" && args.size() == 1) return read_pieces();
  if (command == "write-once" && args.size() == 2) {
    return write_once(std::strtoull(argv[2], nullptr, 10));
  }
  if (command == "hold-open" && args.size() == 2) return hold_open(argv[2]);
  if (command == "spin" && args.size() == 2) return spin(std::atoi(argv[2]));
  if (command == "list-fds" && args.size() == 1) return list_fds();
  if (command == "args") return print_arguments(args);
#ifndef _WIN32
  if (command == "kill-self" && args.size() == 2) return kill_self(std::atoi(argv[2]));
  if (command == "sigpipe" && args.size() == 1) return print_sigpipe_disposition();
#endif
  return kUsage;
}

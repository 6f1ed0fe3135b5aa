// Stands in for pelk under a copy of the suite, to show how much of the
// suite's wall time is spent inside the tool. It runs the real pelk with
// the same arguments, environment and standard streams, and appends the
// nanoseconds from just before the spawn to just after the exit, one line
// per run, to the file named by HOOK_CHAIN_TOOL_TIMES. Exits with pelk's
// status (128 + the signal when a signal ended it).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

constexpr int kCannotRun = 125;

/// Runs pelk in place of this program; returns its wait status or -1.
int run_pelk(char** argv) {
  pid_t pid = -1;
  if (::posix_spawn(&pid, WRAPPED_PELK, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

/// One write with O_APPEND, so concurrent suites' lines never interleave.
void record(std::chrono::nanoseconds elapsed) {
  const char* log = std::getenv("HOOK_CHAIN_TOOL_TIMES");
  if (log == nullptr || *log == '\0') return;
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::to_string(elapsed.count()) + "\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

int main(int, char** argv) {
  std::string program = WRAPPED_PELK;
  argv[0] = program.data();  // pelk sees the name it would have had
  const auto start = std::chrono::steady_clock::now();
  const int status = run_pelk(argv);
  record(std::chrono::steady_clock::now() - start);
  if (status < 0) return kCannotRun;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace platform {
namespace {

[[noreturn]] void throw_errno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

/// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { close(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void close() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
#ifdef __APPLE__
  // macOS has no pipe2: between pipe and fcntl a child that another thread
  // spawns could inherit these ends. Our own spawns close every descriptor
  // they do not map (SpawnAttributes), so none of them can.
  if (::pipe(fds) != 0) throw_errno(errno, "pipe");
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throw_errno(errno, "fcntl on a pipe");
  }
  return pipe;
#else
  // Close-on-exec from the start: a child that another thread spawns between
  // pipe creation and our own spawn must not inherit these ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  return {Fd(fds[0]), Fd(fds[1])};
#endif
}

/// Makes the pipe behind `fd` hold `size` bytes, as a host's smaller pipe
/// does. Only Linux can; macOS keeps its own size, which SpawnOptions says.
void set_pipe_size([[maybe_unused]] int fd, std::size_t size) {
  if (size == 0) return;
#if defined(__linux__) && defined(F_SETPIPE_SZ)
  if (size > static_cast<std::size_t>(INT_MAX)) throw_errno(EINVAL, "pipe size");
  // The kernel rounds up to a whole page, so 4 KiB on most machines is exact.
  if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size)) < 0) {
    throw_errno(errno, "fcntl(F_SETPIPE_SZ) on child's standard output");
  }
#endif
}

/// How many bytes the pipe behind `fd` holds unread. Linux answers on either
/// end of a pipe; elsewhere only the read end's answer counts them.
std::size_t unread_bytes(int fd, const char* what) {
  int count = 0;
  if (::ioctl(fd, FIONREAD, &count) != 0) throw_errno(errno, what);
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

bool has_name(const char* entry, std::string_view name) {
  return std::string_view(entry).substr(0, name.size()) == name && entry[name.size()] == '=';
}

/// The parent's environment less the removals, with the overrides replacing
/// or adding entries.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool dropped = false;
    for (const auto& [name, value] : options.env_overrides) dropped |= has_name(*entry, name);
    for (const std::string& name : options.env_removals) dropped |= has_name(*entry, name);
    if (!dropped) env.emplace_back(*entry);
  }
  for (const auto& [name, value] : options.env_overrides) env.push_back(name + "=" + value);
  return env;
}

/// Spawn attributes that give the child default signal handling: the test
/// process ignores SIGPIPE, and an ignored signal would survive the exec.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (int error = posix_spawnattr_init(&attr_)) throw_errno(error, "posix_spawn");
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setsigmask(&attr_, &no_mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef __APPLE__
    // Without pipe2 a new pipe end is inheritable until make_pipe marks it.
    // Closing in the child every descriptor that the file actions do not map
    // keeps an end that another thread has just made out of this child, which
    // would otherwise hold that thread's pipe open and its reader would never
    // see end of file.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const noexcept { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

class FileActions {
 public:
  FileActions() {
    if (int error = posix_spawn_file_actions_init(&actions_)) throw_errno(error, "posix_spawn");
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  // dup2 clears close-on-exec on the target, so only fds 0-2 reach the child.
  void dup2(int from, int to) {
    if (int error = posix_spawn_file_actions_adddup2(&actions_, from, to))
      throw_errno(error, "posix_spawn");
  }
  const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

/// Reads what is available on `fd` into `sink`; returns false at end of file.
bool read_some(int fd, std::string& sink) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno != EINTR) throw_errno(errno, "read from child");
  }
}

/// Writes what the pipe takes now of `bytes` to the non-blocking `fd` and
/// drops it from `bytes`; returns true once nothing is left.
bool write_some(int fd, std::string_view& bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return false;
    } else if (errno != EINTR) {
      throw_errno(errno, "write to child's standard input");
    }
  }
  return true;
}

}  // namespace

struct Child::Handles {
  pid_t pid = -1;
  bool reaped = false;
  std::optional<std::uint64_t> peak_memory;  // once reaped by wait()
  Fd in;                                     // our end of the child's standard input
  Fd out;                                    // our end of the child's standard output
  Fd err;                                    // our end of the child's standard error
};

Child::Child(std::unique_ptr<Handles> handles) noexcept : handles_(std::move(handles)) {}
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child we hold loses its handle here, so it ends as it would if the
    // handle were destroyed, instead of running on unreaped.
    Child replaced(std::move(*this));
    handles_ = std::move(other.handles_);
  }
  return *this;
}

Child::~Child() {
  if (!handles_ || handles_->reaped) return;
  // The caller gave up on this child (a write or read failed): end it rather
  // than leave it running or as a zombie.
  ::kill(handles_->pid, SIGKILL);
  int status = 0;
  while (::waitpid(handles_->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Child Child::spawn(const SpawnOptions& options) {
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  // Closed before the child runs, so that its first write fails on every run,
  // however fast the child is.
  if (options.close_output) out.read.close();
  set_pipe_size(out.write.get(), options.output_pipe_size);

  SpawnAttributes attributes;
  FileActions actions;
  actions.dup2(in.read.get(), STDIN_FILENO);
  actions.dup2(out.write.get(), STDOUT_FILENO);
  actions.dup2(err.write.get(), STDERR_FILENO);

  std::string program = options.program.string();
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = child_environment(options);
  std::vector<char*> argv = pointers_to(argv_strings);
  std::vector<char*> envp = pointers_to(env_strings);

  auto handles = std::make_unique<Handles>();
  // posix_spawn returns the error number and leaves errno alone; glibc reports
  // a failed exec (a missing program, say) through it as well.
  if (int error = ::posix_spawn(&handles->pid, program.c_str(), actions.get(), attributes.get(),
                                argv.data(), envp.data())) {
    throw_errno(error, program.c_str());
  }
  handles->in = std::move(in.write);
  handles->out = std::move(out.read);
  handles->err = std::move(err.read);
  return Child(std::move(handles));
}

void Child::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(handles_->in.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write to child's standard input");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Child::close_input() { handles_->in.close(); }

namespace {

/// Whether the child `pid` has exited, leaving it for waitpid to reap.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) throw_errno(errno, "waitid");
  }
  // WNOHANG leaves si_pid at 0 while the child runs.
  return info.si_pid != 0;
}

constexpr auto kPollInterval = std::chrono::milliseconds(1);

}  // namespace

bool Child::wait_until_input_read(std::chrono::milliseconds limit) {
  if (!handles_->in) {
    throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor),
                            "child's standard input is closed");
  }
#ifdef __linux__
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // On Linux FIONREAD on the write end counts what the reader has not
    // taken yet: 0 means the child's reads have had every byte.
    if (unread_bytes(handles_->in.get(), "ioctl(FIONREAD) on child's standard input") == 0) {
      return true;
    }
    // A child that has exited will never read the rest.
    if (has_exited(handles_->pid)) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
#else
  // Elsewhere FIONREAD on the write end does not count what waits for the
  // reader, so there is nothing to go by but time.
  std::this_thread::sleep_for(limit);
  return false;
#endif
}

OutputWait Child::wait_for_output(std::size_t bytes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Exit first, bytes second: an exited child writes nothing more, so a
    // pipe that holds enough is reported full even when the child is gone.
    const bool exited = handles_->reaped || has_exited(handles_->pid);
    // No read end when close_output closed it or drain has run.
    if (handles_->out &&
        unread_bytes(handles_->out.get(), "ioctl(FIONREAD) on child's standard output") >= bytes) {
      return OutputWait::kFull;
    }
    if (exited) return OutputWait::kExited;
    if (std::chrono::steady_clock::now() >= deadline) return OutputWait::kTimedOut;
    std::this_thread::sleep_for(kPollInterval);
  }
}

#ifdef __linux__
namespace {

namespace fs = std::filesystem;

/// The fields of a /proc stat file after the command name, which may hold
/// spaces and parentheses of its own: "S 1234 ..." (state, parent, ...).
/// Nothing when the process or thread has gone.
std::optional<std::string> stat_fields(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[1024];
  ssize_t n = 0;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos || name_end + 2 >= text.size()) return std::nullopt;
  return std::string(text.substr(name_end + 2));
}

/// Calls `each(name)` for every entry of directory `path`; one that has
/// gone meanwhile has none.
template <typename Each>
void for_each_entry(const std::string& path, Each&& each) {
  std::error_code error;
  for (fs::directory_iterator entry(path, error), end; !error && entry != end;
       entry.increment(error)) {
    each(entry->path().filename().string());
  }
}

/// Process `root` and every process it started, directly or not. Not every
/// kernel lists a task's children, so the parents come from a scan of /proc.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // a process, its parent
  for_each_entry("/proc", [&](const std::string& name) {
    char* end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (name.empty() || *end != '\0') return;
    const auto fields = stat_fields("/proc/" + name + "/stat");
    if (!fields) return;
    const long parent =
        std::strtol(fields->c_str() + std::min<std::size_t>(2, fields->size()), nullptr, 10);
    parent_of.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(parent));
  });
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : parent_of) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

/// Whether no thread of process `pid` runs or waits to run. A thread in
/// disk sleep (D) is busy with I/O and goes on by itself, so it counts as
/// running; a process that has gone runs no more.
bool sleeps(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  bool sleeping = true;
  for_each_entry(tasks, [&](const std::string& task) {
    const auto fields = stat_fields(tasks + task + "/stat");
    if (!fields || fields->empty()) return;  // a thread that ended meanwhile
    const char state = (*fields)[0];
    sleeping = sleeping && (state == 'S' || state == 'T' || state == 't' || state == 'Z' ||
                            state == 'X' || state == 'I');
  });
  return sleeping;
}

/// Whether process `pid` has the file `file` (its device and inode) open.
bool has_open(pid_t pid, const struct stat& file) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  bool found = false;
  for_each_entry(fds, [&](const std::string& fd) {
    struct stat open {};
    // stat follows the link to what the descriptor names.
    found = found || (::stat((fds + fd).c_str(), &open) == 0 && open.st_dev == file.st_dev &&
                      open.st_ino == file.st_ino);
  });
  return found;
}

/// Whether every process of `root`'s tree sleeps, and one of them has
/// `open_file` open unless it is empty.
bool tree_is_blocked(pid_t root, const fs::path& open_file) {
  struct stat file {};
  // The file may not be there yet: the child may be about to create it.
  if (!open_file.empty() && ::stat(open_file.c_str(), &file) != 0) return false;
  bool opened = open_file.empty();
  for (const pid_t pid : process_tree(root)) {
    if (!sleeps(pid)) return false;
    opened = opened || has_open(pid, file);
  }
  return opened;
}

}  // namespace
#endif

BlockedWait Child::wait_until_blocked([[maybe_unused]] std::chrono::milliseconds limit,
                                      [[maybe_unused]] const std::filesystem::path& open_file) {
#ifdef __linux__
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // One look reads the threads one after another: a thread read as asleep
  // may wake another that was read before it, then sleep. A second look, a
  // poll later, sees the one it woke.
  bool seen_once = false;
  for (;;) {
    if (handles_->reaped || has_exited(handles_->pid)) return BlockedWait::kExited;
    const bool blocked = tree_is_blocked(handles_->pid, open_file);
    if (blocked && seen_once) return BlockedWait::kBlocked;
    seen_once = blocked;
    if (std::chrono::steady_clock::now() >= deadline) return BlockedWait::kTimedOut;
    std::this_thread::sleep_for(kPollInterval);
  }
#else
  // macOS could tell through libproc (proc_pidinfo); until it does, the
  // callers fall back on time there.
  return BlockedWait::kCannotTell;
#endif
}

CapturedOutput Child::drain() { return communicate({}); }

CapturedOutput Child::communicate(std::string_view input) {
  Fd& in = handles_->in;
  if (input.empty()) in.close();
  // Our end only: the child's end is another open file description and keeps
  // blocking reads. Without this a write of more than the pipe holds would
  // block while the child waits for us to read its output.
  if (in && ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK) != 0) {
    throw_errno(errno, "fcntl on child's standard input");
  }
  CapturedOutput captured;
  // One loop for all three pipes, so that a child filling one output never
  // stalls while we sit in a read of the other or in a write of its input.
  pollfd fds[3] = {{handles_->out.get(), POLLIN, 0},
                   {handles_->err.get(), POLLIN, 0},
                   {in ? in.get() : -1, POLLOUT, 0}};
  std::string* sinks[2] = {&captured.out, &captured.err};
  // Standard output has no read end here when close_output closed it.
  int open_outputs = handles_->out ? 2 : 1;
  // The input counts too: a child may close both outputs and read on.
  while (open_outputs > 0 || fds[2].fd >= 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll on child's pipes");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (!read_some(fds[i].fd, *sinks[i])) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_outputs;
      }
    }
    // POLLERR here means the child closed its end; the write then reports
    // EPIPE, which is the error the caller gets.
    if (fds[2].fd >= 0 && fds[2].revents != 0 && write_some(in.get(), input)) {
      in.close();
      fds[2].fd = -1;
    }
  }
  handles_->out.close();
  handles_->err.close();
  return captured;
}

std::int32_t Child::wait() {
  int status = 0;
  struct rusage usage {};
  while (::wait4(handles_->pid, &status, 0, &usage) < 0) {
    if (errno == EINTR) continue;
    // Someone else reaped the child (SIGCHLD ignored, or a waitpid(-1)
    // elsewhere). Its pid is free and may already name another process, so
    // the destructor must not kill it.
    if (errno == ECHILD) handles_->reaped = true;
    throw_errno(errno, "wait4");
  }
  handles_->reaped = true;
  // Linux counts ru_maxrss in KiB, macOS in bytes.
#ifdef __APPLE__
  handles_->peak_memory = static_cast<std::uint64_t>(usage.ru_maxrss);
#else
  handles_->peak_memory = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
#endif
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::optional<std::uint64_t> Child::peak_memory_bytes() const noexcept {
  if (!handles_) return std::nullopt;
  return handles_->peak_memory;
}

}  // namespace platform

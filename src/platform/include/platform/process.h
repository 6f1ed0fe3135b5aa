// Runs a child program with all three standard streams connected to pipes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

/// What to start. The program is an absolute path and is never looked up on
/// the search path. The child inherits the parent's whole environment, less
/// the variables named in `env_removals`, with `env_overrides` set on top,
/// for this child only; the parent's own environment is never touched.
struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  ///< arguments after the program name
  std::vector<std::pair<std::string, std::string>> env_overrides;
  std::vector<std::string> env_removals = {};  ///< names left out of the inherited environment
  /// Standard output is a pipe whose read end is closed before the child
  /// starts, as a host's that gave up on the hook: the child's first write
  /// there fails as a broken pipe (SIGPIPE, or EPIPE where it ignores the
  /// signal; ERROR_NO_DATA on Windows). Nothing of it is captured.
  bool close_output = false;
  /// How many bytes the standard output pipe holds before a write of the
  /// child's blocks, or 0 for the system's own size. A host on Windows or
  /// macOS reads through pipes of 4 to 16 KiB, where Linux gives 64 KiB.
  /// Linux sets it with F_SETPIPE_SZ (a page at the least), Windows when it
  /// creates the pipe; macOS has no such setting and keeps its own size.
  std::size_t output_pipe_size = 0;
};

/// What Child::wait_for_output saw first.
enum class OutputWait {
  kFull,      ///< standard output holds the bytes asked for, unread
  kExited,    ///< the child has exited (it is not reaped: wait() still is due)
  kTimedOut,  ///< neither, within the limit
};

/// What Child::wait_until_blocked saw first.
enum class BlockedWait {
  kBlocked,     ///< every thread of the child and of its descendants sleeps
  kExited,      ///< the child has exited (it is not reaped: wait() still is due)
  kTimedOut,    ///< neither, within the limit
  kCannotTell,  ///< this system cannot tell; returned at once
};

/// Everything the child wrote, byte for byte.
struct CapturedOutput {
  std::string out;
  std::string err;
};

/// One running child. Each step throws std::system_error carrying the
/// operating system's error, so callers can add their own context.
///
/// If the object is destroyed before wait() succeeded, the child is killed
/// and reaped, so no child ever outlives its handle.
class Child {
 public:
  /// Starts the child. Every pipe is created close-on-exec, so a pipe of this
  /// child never leaks into a child that another thread starts meanwhile.
  static Child spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  /// Writes all of `bytes` to the child's standard input, continuing after
  /// partial writes. A child that has closed its input makes this throw with
  /// std::errc::broken_pipe; the caller's process must ignore SIGPIPE.
  /// Nothing is read meanwhile: input beyond a pipe buffer (64 KiB) needs a
  /// child that reads its input before it writes much output; communicate
  /// has no such limit.
  void write_all(std::string_view bytes);

  /// Closes the child's standard input, so that its reader sees end of file.
  void close_input();

  /// Waits until the child has read everything written to its standard
  /// input so far, at most `limit`; returns whether it has. Linux and
  /// Windows can tell; elsewhere this waits the whole `limit` and returns
  /// false. Lets a caller hand its input over in pieces that reach the
  /// child's reads one at a time, however slowly the child starts. Throws
  /// with std::errc::bad_file_descriptor once the input is closed.
  bool wait_until_input_read(std::chrono::milliseconds limit);

  /// Waits, reading nothing, until standard output holds at least `bytes`
  /// unread or the child has exited, at most `limit`. A host that reads
  /// late does this: a child that writes more than its pipe holds is then
  /// blocked in its write. Windows counts the bytes of such a blocked write
  /// as unread already; elsewhere only what the pipe holds counts.
  OutputWait wait_for_output(std::size_t bytes, std::chrono::milliseconds limit);

  /// Waits until the child and every process it has started are seen
  /// blocked on two looks in a row: no thread of theirs runs or waits to
  /// run, each sleeps in a system call (a read of input that has not come,
  /// a pause between tries of a lock, a write into a full pipe), and, unless
  /// `open_file` is empty, one of them has that file open. Or until the
  /// child has exited; at most `limit`. A caller that holds what the child
  /// needs (its input, a lock, a pipe it writes into) sees by this that the
  /// child has got as far as it can, however slowly it runs under load, and
  /// needs no guess of how long that takes. Linux tells through /proc;
  /// elsewhere this returns BlockedWait::kCannotTell at once.
  BlockedWait wait_until_blocked(std::chrono::milliseconds limit,
                                 const std::filesystem::path& open_file = {});

  /// Closes the child's standard input, then reads standard output and
  /// standard error to their ends at the same time.
  CapturedOutput drain();

  /// Writes all of `input` to the child's standard input while reading both
  /// outputs, closes the input once it is all written, and reads both outputs
  /// to their ends. Input of any size works against a child that writes
  /// before it reads. A child that closes its input before it has all of it
  /// makes this throw with std::errc::broken_pipe, as write_all does; the
  /// output read so far is dropped, and destroying the handle ends the child.
  CapturedOutput communicate(std::string_view input);

  /// Waits for the child to exit, with no time limit. Returns its exit code
  /// as a signed 32-bit value. A child ended by a signal reports minus the
  /// signal number (SIGKILL gives -9); on Windows an exit code with its top
  /// bit set reads as a negative number.
  std::int32_t wait();

  /// The most memory the child held at once, in bytes: its peak resident
  /// set (ru_maxrss of wait4), or on Windows its peak working set. Nothing
  /// until wait() has returned, or when the system cannot tell (Wine keeps
  /// no counters of a process that has exited). On Linux the figure is never below this
  /// process's own peak when the child started: the child begins as a copy
  /// of this process, whose size the kernel counts as the child's until
  /// its program is loaded. A caller that measures a child holds little.
  std::optional<std::uint64_t> peak_memory_bytes() const noexcept;

 private:
  struct Handles;  // platform specific: descriptors or HANDLEs, and the pid
  explicit Child(std::unique_ptr<Handles> handles) noexcept;
  std::unique_ptr<Handles> handles_;
};

/// What one whole run gave back.
struct RunResult {
  std::int32_t exit_status;
  CapturedOutput output;
};

/// One whole run: spawn, communicate (write `input` while draining both
/// outputs), wait. Each step throws as the Child member of the same name
/// does; when one throws, the child is killed and reaped before run returns.
RunResult run(const SpawnOptions& options, std::string_view input);

}  // namespace platform

// Runs a child program with all three standard streams connected to pipes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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

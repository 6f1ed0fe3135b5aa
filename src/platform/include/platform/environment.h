// What a program reads from, and sets up in, its own process: environment
// variables, its id, and how its standard streams and crashes behave.
// environment-posix.cpp and environment-win32.cpp implement it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

/// The value of environment variable `name` as UTF-8 text, or nothing when
/// it is unset. `name` is ASCII. On POSIX the bytes are taken as they are.
std::optional<std::string> environment_text(const char* name);

/// The value of environment variable `name` as a path, without a detour
/// through a narrow code page, or nothing when it is unset or empty.
std::optional<std::filesystem::path> environment_path(const char* name);

/// The program's command-line arguments after the program name, as UTF-8.
/// On POSIX they are `argv`'s bytes. On Windows they come from the UTF-16
/// command line, since the narrow `argv` of the C runtime is in the ANSI
/// code page and garbles whatever that cannot hold.
std::vector<std::string> command_line_arguments(int argc, char** argv);

/// The id of the calling process.
std::uint32_t current_process_id() noexcept;

/// Ends the calling process at once, the way a kill from outside would: no
/// destructors, no flushing of buffered output. On POSIX it is a real
/// SIGKILL, so the parent sees exactly what a kill looks like.
[[noreturn]] void kill_current_process() noexcept;

/// Call first in the main of a program that runs children. A child that
/// closes its input then makes our write fail with EPIPE instead of killing
/// us with SIGPIPE, and on Windows a crashing child fails with its status
/// instead of opening a dialog that blocks the run.
void prepare_parent_process() noexcept;

/// Call first in the main of a program whose standard streams are pipes to
/// the program that started it. Standard input and output then carry bytes
/// unchanged (no text mode on Windows), and a write to a reader that has gone
/// fails with EPIPE instead of ending the process with SIGPIPE.
void prepare_standard_streams() noexcept;

}  // namespace platform

// The few calls that differ between operating systems. Everything else in
// pelk is portable C++ and std::filesystem; os-posix.cpp and os-win32.cpp
// each implement this header for their platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pelk::os {

/// Makes standard input and output carry bytes unchanged, and makes a write
/// to a closed pipe fail with an error instead of ending the process.
void prepare_standard_streams();

/// The value of environment variable `name` as UTF-8 text, or nothing when
/// it is unset. `name` is ASCII.
std::optional<std::string> environment_text(const char* name);

/// The value of environment variable `name` as a path, without a detour
/// through a narrow code page, or nothing when it is unset or empty.
std::optional<std::filesystem::path> environment_path(const char* name);

/// The id of this process.
std::uint64_t process_id();

}  // namespace pelk::os

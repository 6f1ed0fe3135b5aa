// The few calls that differ between operating systems. Everything else in
// pelk is portable C++ and std::filesystem; os-posix.cpp and os-win32.cpp
// each implement this header for their platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

/// Calls `search` with the whole content of `file`, mapped read-only, and
/// returns its answer; nothing, without calling it, when the file is
/// missing, empty or cannot be mapped. Only the pages `search` touches are
/// read, so a bisection over a large file costs a few pages.
std::optional<std::string> search_mapped_file(
    const std::filesystem::path& file,
    const std::function<std::optional<std::string>(std::string_view)>& search);

}  // namespace pelk::os

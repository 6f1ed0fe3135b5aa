// The mapped read of the session cache, the one call left here that
// differs between operating systems; os-posix.cpp and os-win32.cpp each
// implement it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelk::os {

/// Calls `search` with the whole content of `file`, mapped read-only, and
/// returns its answer; nothing, without calling it, when the file is
/// missing, empty or cannot be mapped. Only the pages `search` touches are
/// read, so a bisection over a large file costs a few pages.
std::optional<std::string> search_mapped_file(
    const std::filesystem::path& file,
    const std::function<std::optional<std::string>(std::string_view)>& search);

}  // namespace pelk::os

// Whole-file reads and writes that report the failing path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

/// Creates or truncates `path` and writes all of `bytes`. Throws
/// std::filesystem::filesystem_error naming the path.
void write_file(const std::filesystem::path& path, std::string_view bytes);

/// Reads the whole file as bytes. Throws std::filesystem::filesystem_error
/// naming the path.
std::string read_file(const std::filesystem::path& path);

/// Reads the whole file and requires it to be valid UTF-8; invalid content
/// throws std::filesystem::filesystem_error with std::errc::illegal_byte_sequence,
/// naming the path and the offset of the first bad byte.
std::string read_utf8_file(const std::filesystem::path& path);

/// True when a query of the entry's metadata succeeds, whatever kind of entry
/// it is; any error of that query counts as absent.
bool entry_exists(const std::filesystem::path& path) noexcept;

/// The path as UTF-8 text, on every platform.
std::string to_utf8(const std::filesystem::path& path);

}  // namespace platform

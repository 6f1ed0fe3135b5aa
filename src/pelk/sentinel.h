// Sentinels: empty marker files whose presence alone carries the meaning.
#pragma once

#include <filesystem>

namespace pelk {

/// Creates an empty file at `path` unless something already exists there,
/// which then stays as it is. Throws std::filesystem::filesystem_error.
void raise_sentinel(const std::filesystem::path& path);

/// Removes whatever is at `path`, a directory with its contents included; a
/// missing entry is no error. Throws std::filesystem::filesystem_error.
void clear_sentinel(const std::filesystem::path& path);

}  // namespace pelk

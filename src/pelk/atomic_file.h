// Files that readers see whole or not at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

/// Writes `bytes` to a new temporary file beside `path`, then renames it
/// onto `path`, so a concurrent reader sees the old content or the new,
/// never a part. The temporary's name starts with a dot and ends in ".tmp",
/// so neither the agent scan nor the inbox takes it for one of theirs if we
/// die before the rename. The file is readable by its owner only
/// (private_files.h). Temporaries that a killed run left in the directory
/// are removed afterwards once they are a minute old. Throws
/// std::filesystem::filesystem_error.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

/// The content of a file written with replace_file() only to spare later
/// work (the session cache, a remembered state): nothing when it is missing
/// or cannot be read, for either means that nothing is known. So is one
/// that is not a regular file (a FIFO, a device) or is larger than
/// `max_bytes`: neither is ever opened in a way that waits, nor read past
/// the limit (platform::read_regular_file). A missing file costs no
/// exception.
std::optional<std::string> read_if_readable(const std::filesystem::path& path,
                                            std::uint64_t max_bytes);

}  // namespace pelk

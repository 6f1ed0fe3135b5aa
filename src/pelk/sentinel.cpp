#include "pelk/sentinel.h"

#include <system_error>

#include "platform/files.h"

namespace pelk {

void raise_sentinel(const std::filesystem::path& path) {
  if (platform::entry_exists(path)) return;
  platform::write_file(path, "");
}

void clear_sentinel(const std::filesystem::path& path) {
  try {
    // The usual case, in one call; on Windows it waits out a scanner that
    // holds the file.
    platform::remove_file(path);
    return;
  } catch (const std::filesystem::filesystem_error&) {
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) throw;
  }
  // Whoever reads a sentinel only asks whether anything is there, so a
  // directory of that name must go as well.
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) throw std::filesystem::filesystem_error("cannot remove", path, error);
}

}  // namespace pelk

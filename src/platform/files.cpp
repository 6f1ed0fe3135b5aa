#include "platform/files.h"

#include "platform/text.h"

namespace platform {
namespace fs = std::filesystem;

std::string read_utf8_file(const fs::path& path) {
  std::string bytes = read_file(path);
  if (auto offset = find_invalid_utf8(bytes)) {
    throw fs::filesystem_error("invalid UTF-8 at byte " + std::to_string(*offset), path,
                               std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return bytes;
}

bool entry_exists(const fs::path& path) noexcept {
  std::error_code error;
  return fs::exists(path, error) && !error;
}

std::string to_utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace platform

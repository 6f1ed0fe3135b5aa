#include "platform/files.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/text.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const char* what, const fs::path& path) {
  // iostreams do not carry the reason; errno does on every platform we use.
  const int error = errno != 0 ? errno : EIO;
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

void write_file(const fs::path& path, std::string_view bytes) {
  errno = 0;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) fail("cannot create file", path);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) fail("cannot write file", path);
}

std::string read_file(const fs::path& path) {
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) fail("cannot open file", path);
  std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) fail("cannot read file", path);
  return bytes;
}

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

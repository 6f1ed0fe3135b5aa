#include "pelk/atomic_file.h"

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include "platform/environment.h"
#include "platform/files.h"

namespace pelk {
namespace fs = std::filesystem;
namespace {

std::uint64_t random_number() noexcept {
  try {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  } catch (...) {
    // No entropy source: the pid already tells concurrent writers apart, the
    // clock only has to separate one process's successive attempts.
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

/// A name beside `path` that no other writer uses.
fs::path temporary_name(const fs::path& path) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about
  // "." + std::string temporaries.
  std::string suffix = ".";
  suffix += std::to_string(platform::current_process_id());
  suffix += '-';
  suffix += std::to_string(random_number());
  suffix += ".tmp";
  fs::path name(".");
  name += path.filename();
  name += suffix;
  return path.parent_path() / name;
}

/// Removes a temporary file unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (path_.empty()) return;
    try {
      platform::remove_file(path_);
    } catch (const fs::filesystem_error&) {
      // Left behind, it is only a dot file that no reader takes for its own.
    }
  }
  const fs::path& path() const noexcept { return path_; }
  void release() noexcept { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

void replace_file(const fs::path& path, std::string_view bytes) {
  TemporaryFile temporary(temporary_name(path));
  platform::write_file(temporary.path(), bytes);
  // Replaces the target in one step, on Windows too, even while another run
  // is reading it.
  platform::rename_file(temporary.path(), path);
  temporary.release();
}

std::optional<std::string> read_if_readable(const fs::path& path) {
  // A new session's first lookup usually finds no cache: the first
  // exception in a static binary costs milliseconds, while libgcc sorts the
  // unwind tables of the whole program.
  try {
    return platform::read_file_if_present(path);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

}  // namespace pelk

#include "platform/files.h"

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/environment.h"
#include "platform/text.h"
#include "read_to_end.h"

namespace platform {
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

constexpr std::string_view kTemporarySuffix = ".tmp";

/// A temporary this long untouched belongs to a run that died before its
/// rename: a live writer renames its file within moments of writing it.
constexpr auto kStaleAfter = std::chrono::minutes(1);

/// A name beside `path` that no other writer uses:
/// ".<file name>.<pid>-<random>.tmp".
fs::path temporary_name(const fs::path& path) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about
  // "." + std::string temporaries.
  std::string suffix = ".";
  suffix += std::to_string(current_process_id());
  suffix += '-';
  suffix += std::to_string(random_number());
  suffix += kTemporarySuffix;
  fs::path name(".");
  name += path.filename();
  name += suffix;
  return path.parent_path() / name;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

/// Whether `name`, a file name, has the form of temporary_name()'s names.
bool is_temporary_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kTemporarySuffix)) return false;
  name.remove_suffix(kTemporarySuffix.size());
  const std::size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  const std::string_view tag = name.substr(dot + 1);
  const std::size_t dash = tag.find('-');
  return dash != std::string_view::npos && all_digits(tag.substr(0, dash)) &&
         all_digits(tag.substr(dash + 1));
}

/// Removes the temporaries in `dir` that a killed run left behind, those
/// older than kStaleAfter; a younger one may be another writer's, just
/// before its rename. Only tidying: whatever fails is left for a later run.
void remove_stale_temporaries(const fs::path& dir) noexcept {
  try {
    std::error_code error;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator entry(dir, error), end; !error && entry != end;
         entry.increment(error)) {
      const std::string name = to_utf8(entry->path().filename());
      if (!is_temporary_name(name)) continue;
      std::error_code ignored;
      const auto written = fs::last_write_time(entry->path(), ignored);
      if (!ignored && now - written > kStaleAfter) fs::remove(entry->path(), ignored);
    }
  } catch (...) {
    // A name without UTF-8 form, or no memory: nothing is lost by leaving it.
  }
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
      remove_file(path_);
    } catch (const fs::filesystem_error&) {
      // Left behind, it is only a dot file that no reader takes for its own.
    }
  }
  const fs::path& path() const noexcept { return path_; }
  void release() noexcept { path_.clear(); }

 private:
  fs::path path_;
};

class IrregularFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "irregular file"; }
  std::string message(int found) const override {
    switch (static_cast<IrregularFile>(found)) {
      case IrregularFile::kDirectory:
        return "is a directory, not a regular file";
      case IrregularFile::kFifo:
        return "is a FIFO, not a regular file";
      case IrregularFile::kSocket:
        return "is a socket, not a regular file";
      case IrregularFile::kCharacterDevice:
        return "is a character device, not a regular file";
      case IrregularFile::kBlockDevice:
        return "is a block device, not a regular file";
      case IrregularFile::kOther:
        break;
    }
    return "is not a regular file";
  }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::invalid_argument);
  }
};

}  // namespace

const std::error_category& irregular_file_category() noexcept {
  static const IrregularFileCategory category;
  return category;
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

void replace_file(const fs::path& path, std::string_view bytes) {
  TemporaryFile temporary(temporary_name(path));
  create_private_file(temporary.path());
  write_file(temporary.path(), bytes);
  // Replaces the target in one step, on Windows too, even while another run
  // is reading it. The target takes the temporary's private mode.
  rename_file(temporary.path(), path);
  temporary.release();
  remove_stale_temporaries(path.parent_path());
}

std::optional<std::string> read_if_readable(const fs::path& path, std::uint64_t max_bytes) {
  // Usually there is no such file yet (a new session's first look for its
  // cache), which costs no exception this way: the first exception in a
  // static binary costs milliseconds, while libgcc sorts the unwind tables
  // of the whole program.
  try {
    return read_regular_file_if_present(path, max_bytes);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

std::string to_utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace platform

#include "platform/temp_dir.h"

#include <random>
#include <string>
#include <system_error>
#include <utility>

namespace platform {
namespace fs = std::filesystem;
namespace {

std::string random_suffix(std::mt19937_64& generator) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string suffix(16, '0');
  std::uint64_t bits = generator();
  for (char& c : suffix) {
    c = kDigits[bits & 0xF];
    bits >>= 4;
  }
  return suffix;
}

/// A path from UTF-8 text. A plain std::string would be read in the ANSI code
/// page on Windows.
fs::path utf8_path(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

/// Gives the owner write permission on everything under `root`, without
/// following symbolic links out of the tree; errors are ignored.
void make_tree_writable(const fs::path& root) noexcept {
  std::error_code error;
  fs::permissions(root, fs::perms::owner_write, fs::perm_options::add, error);
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    if (it->is_symlink(ignored)) continue;
    fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
  }
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  const fs::path base = fs::temp_directory_path();
  std::mt19937_64 generator{std::random_device{}()};
  // create_directory reports an existing entry instead of reusing it, so a
  // name that is taken (by another thread, or a leftover) is simply retried.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / utf8_path(std::string(prefix) + random_suffix(generator));
    if (fs::create_directory(candidate)) {
      path_ = std::move(candidate);
      // Private to this user, like mkdtemp's 0700. If this fails the
      // destructor does not run, so remove the directory here.
      std::error_code error;
      fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace, error);
      if (error) {
        fs::path failed = path_;
        remove();
        throw fs::filesystem_error("cannot restrict temporary directory", failed, error);
      }
      return;
    }
  }
  throw fs::filesystem_error("no unused temporary directory name", base,
                             std::make_error_code(std::errc::file_exists));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code error;
  fs::remove_all(path_, error);
  if (error) {
    // Windows refuses to delete a read-only file, and POSIX to empty a
    // directory without write permission: lift both and try once more.
    make_tree_writable(path_);
    fs::remove_all(path_, error);
  }
  path_.clear();
}

}  // namespace platform

// A scratch directory that lives exactly as long as its handle.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

namespace platform {

/// A new, uniquely named directory inside the system's temporary directory.
/// Releasing the handle removes it with everything in it; errors of that
/// removal are ignored, since there is nobody left to report them to.
class TempDir {
 public:
  /// Creates the directory; `prefix` starts its name so a stray one is easy
  /// to attribute. Throws std::filesystem::filesystem_error on failure.
  explicit TempDir(std::string_view prefix);
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const noexcept { return path_; }

  /// Gives the directory up: it stays, with everything in it, when the
  /// handle goes, for a reader to look into. Returns its path; the handle's
  /// own path is empty from then on.
  std::filesystem::path keep() noexcept { return std::exchange(path_, {}); }

 private:
  void remove() noexcept;
  std::filesystem::path path_;
};

}  // namespace platform

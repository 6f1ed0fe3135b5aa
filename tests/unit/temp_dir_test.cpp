// TempDir: every isolated home of the suite is one, so a leaked, shared or
// half-removed directory would leak state from one test into the next.

#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using platform::TempDir;

/// `path` without the trailing separator that temp_directory_path keeps on
/// Windows. (fs::equivalent is no help there: with MinGW's runtime it cannot
/// even find a directory named with a trailing separator.)
fs::path directory_name(const fs::path& path) {
  // Works on the text alone, without touching the disk. "/tmp/" keeps its separator when
  // normalised and so has no filename; its parent path is "/tmp". A plain "/tmp" comes back
  // unchanged.
  const fs::path normal = path.lexically_normal();
  return normal.has_filename() ? normal : normal.parent_path();
}

TEST(TempDir, creates_an_empty_directory_inside_the_system_temp_dir) {
  const TempDir dir("unit-temp-");
  // Fatal, because `is_empty` below throws when the directory does not exist.
  ASSERT_TRUE(fs::is_directory(dir.path())) << dir.path();
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(dir.path().is_absolute()) << dir.path();
  // Both sides are normalised, since only one of them may carry a trailing separator.
  EXPECT_EQ(directory_name(dir.path().parent_path()), directory_name(fs::temp_directory_path()));
  EXPECT_TRUE(dir.path().filename().string().starts_with("unit-temp-")) << dir.path();
}

#ifndef _WIN32
TEST(TempDir, is_private_to_its_owner) {
  const TempDir dir("unit-temp-");
  const fs::perms perms = fs::status(dir.path()).permissions();
  // The mask leaves just the group and other bits, all of which must be clear. Together with the
  // next check this means mode 0700; special bits such as set-group-ID are ignored.
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_EQ(perms & fs::perms::owner_all, fs::perms::owner_all);
}
#endif

TEST(TempDir, keep_leaves_it_in_place) {
  // Declared outside the block, so that it outlives the handle whose destructor is under test.
  fs::path kept;
  {
    TempDir dir("unit-temp-");
    platform::write_file(dir.path() / "inside.txt", "kept");
    kept = dir.keep();
    // After `keep` the handle holds no path, so its destructor has nothing to remove.
    EXPECT_TRUE(dir.path().empty());
  }
  // Fatal, so that an empty path never reaches `remove_all` below.
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(platform::read_file(kept / "inside.txt"), "kept");
  std::error_code error;
  // The directory has no owner any more, so the test removes it. The overload with an error code
  // turns a failed removal into a test failure, not an exception.
  fs::remove_all(kept, error);
  EXPECT_FALSE(error) << error.message();
}

TEST(TempDir, release_removes_it_with_nested_contents) {
  fs::path path;
  {
    const TempDir dir("unit-temp-");
    path = dir.path();
    fs::create_directories(path / "a" / "b" / "c");
    fs::create_directories(path / "empty");
    platform::write_file(path / "top.txt", "top");
    platform::write_file(path / "a" / "middle.txt", "middle");
    platform::write_file(path / "a" / "b" / "c" / "deep.bin", std::string(100000, '\0'));
    // A read-only file is still content; Windows refuses to delete one
    // unless it is made writable first.
    platform::write_file(path / "a" / "read-only.txt", "ro");
    // Must follow the write, because `replace` leaves nothing but the owner's read permission.
    fs::permissions(path / "a" / "read-only.txt", fs::perms::owner_read, fs::perm_options::replace);
  }
  EXPECT_FALSE(platform::entry_exists(path)) << path;
}

TEST(TempDir, release_tolerates_a_directory_already_removed) {
  fs::path path;
  {
    const TempDir dir("unit-temp-");
    path = dir.path();
    // Removed behind the handle's back. The destructor then finds nothing there; an exception
    // escaping from it would by default terminate the whole test program.
    fs::remove_all(path);
  }
  EXPECT_FALSE(platform::entry_exists(path));
}

TEST(TempDir, two_handles_get_different_directories) {
  const TempDir a("unit-temp-");
  const TempDir b("unit-temp-");
  // Both handles are alive and share a prefix, so the rest of the name has to tell them apart.
  EXPECT_NE(a.path(), b.path());
  EXPECT_TRUE(fs::is_directory(a.path()));
  EXPECT_TRUE(fs::is_directory(b.path()));
}

TEST(TempDir, concurrent_creation_gives_distinct_directories) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  // Sized up front and never resized, so each thread can append to its own inner vector without a
  // lock.
  std::vector<std::vector<TempDir>> dirs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&dirs, t] {
      // When an inner vector grows, it relocates the handles already in it, so a directory lost on
      // the way would fail the existence check below.
      for (int i = 0; i < kPerThread; ++i) dirs[t].emplace_back("unit-temp-");
    });
  }
  // Every thread must finish before the vectors are read.
  for (std::thread& thread : threads) thread.join();
  std::set<fs::path> paths;
  for (const auto& list : dirs) {
    for (const TempDir& dir : list) {
      EXPECT_TRUE(fs::is_directory(dir.path())) << dir.path();
      paths.insert(dir.path());
    }
  }
  // The set drops duplicates, so 8 * 25 = 200 entries means that no two handles share a directory.
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(TempDir, moved_from_handle_does_not_remove) {
  // An optional lets the test destroy the source at a chosen moment, while the target is still
  // alive.
  std::optional<TempDir> source(std::in_place, "unit-temp-");
  // Copied before the move, which empties the source's path.
  const fs::path path = source->path();
  platform::write_file(path / "kept.txt", "kept");
  fs::path moved_path;
  {
    TempDir target(std::move(*source));
    moved_path = target.path();
    EXPECT_TRUE(source->path().empty());
    source.reset();  // the moved-from handle goes first
    EXPECT_EQ(moved_path, path);
    EXPECT_EQ(platform::read_file(path / "kept.txt"), "kept");
  }
  EXPECT_FALSE(platform::entry_exists(path)) << "the new owner removes it on release";
}

TEST(TempDir, move_assignment_removes_the_old_directory_and_takes_the_new) {
  TempDir target("unit-temp-");
  const fs::path old_path = target.path();
  std::optional<TempDir> source(std::in_place, "unit-temp-");
  const fs::path new_path = source->path();

  target = std::move(*source);
  // The old directory must go at the assignment itself, not when `target` is destroyed.
  EXPECT_FALSE(platform::entry_exists(old_path)) << old_path;
  EXPECT_EQ(target.path(), new_path);
  // Destroys the moved-from handle; the directory now belongs to `target` and must survive this.
  source.reset();
  EXPECT_TRUE(fs::is_directory(new_path)) << "released by the moved-from handle";
}

}  // namespace

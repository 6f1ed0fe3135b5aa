// Whole-file reads and reads in pieces: every byte back, whatever the size,
// and a missing file told apart from one that cannot be read.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;

/// `size` bytes that differ from place to place, so that a part read twice,
/// lost or out of place shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

TEST(files, read_gives_back_every_byte_at_any_size) {
  const platform::TempDir dir("files-test");
  // Around the first buffer of 4096 bytes and its doublings.
  for (const std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 8192u, 8193u, (1u << 20) + 3}) {
    SCOPED_TRACE(size);
    const fs::path file = dir.path() / ("bytes-" + std::to_string(size));
    const std::string bytes = patterned(size);
    platform::write_file(file, bytes);
    EXPECT_TRUE(platform::read_file(file) == bytes);
    EXPECT_TRUE(platform::read_file_if_present(file) == bytes);
    std::string pieces;
    EXPECT_TRUE(platform::read_file_in_pieces(file, [&](std::string_view piece) {
      EXPECT_LE(piece.size(), 64u * 1024);
      pieces += piece;
      return true;
    }));
    EXPECT_TRUE(pieces == bytes);
  }
}

// A reader in pieces stops where it is told to, and a missing file is
// nothing, as for a whole read.
TEST(files, a_read_in_pieces_stops_when_told) {
  const platform::TempDir dir("files-test");
  const fs::path file = dir.path() / "large";
  platform::write_file(file, patterned(1u << 20));
  int pieces = 0;
  EXPECT_TRUE(platform::read_file_in_pieces(file, [&](std::string_view) { return ++pieces < 2; }));
  EXPECT_EQ(pieces, 2);
  const auto never = [](std::string_view) -> bool {
    ADD_FAILURE() << "a piece of a missing file";
    return false;
  };
  EXPECT_FALSE(platform::read_file_in_pieces(dir.path() / "missing", never));
  EXPECT_FALSE(platform::read_file_in_pieces(dir.path() / "no-dir" / "missing", never));
  fs::create_directory(dir.path() / "a-directory");
  EXPECT_THROW(platform::read_file_in_pieces(dir.path() / "a-directory", never),
               fs::filesystem_error);
}

TEST(files, a_missing_file_is_nothing_and_an_unreadable_one_throws) {
  const platform::TempDir dir("files-test");
  EXPECT_EQ(platform::read_file_if_present(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(platform::read_file_if_present(dir.path() / "no-dir" / "missing"), std::nullopt);
  EXPECT_THROW(platform::read_file(dir.path() / "missing"), fs::filesystem_error);

  // A directory is there, yet it cannot be read as a file.
  fs::create_directory(dir.path() / "a-directory");
  try {
    platform::read_file_if_present(dir.path() / "a-directory");
    ADD_FAILURE() << "a directory was read as a file";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), dir.path() / "a-directory");
  }
}

}  // namespace

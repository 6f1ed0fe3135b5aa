// Whole-file reads and reads at offsets: every byte back, whatever the size,
// and a missing file told apart from one that cannot be read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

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
    // Read into one buffer of the size the file has, with its limit exactly that.
    EXPECT_TRUE(platform::read_regular_file(file, size) == bytes);
  }
}

// What is no regular file is refused with a text that says what it is, not
// one that reads like a failed system call, and with the code callers test.
TEST(files, a_refusal_names_the_kind_of_file_found) {
  const platform::TempDir dir("files-test");
  struct Case {
    fs::path path;
    std::string_view says;
  };
  std::vector<Case> cases = {{dir.path(), "is a directory, not a regular file"}};
#ifndef _WIN32
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({fifo, "is a FIFO, not a regular file"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      platform::read_regular_file(c.path, 10);
      ADD_FAILURE() << "read";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::invalid_argument);
      EXPECT_NE(std::string_view(e.what()).find(c.says), std::string_view::npos) << e.what();
      EXPECT_EQ(std::string_view(e.what()).find("Invalid argument"), std::string_view::npos)
          << e.what();
    }
  }
}

// A search reads any part of the file, at any offset and in any order, and
// gets fewer bytes only at the end; a missing file is nothing, as for a
// whole read.
TEST(files, a_search_reads_any_part_of_the_file) {
  const platform::TempDir dir("files-test");
  const fs::path file = dir.path() / "large";
  const std::string bytes = patterned((1u << 20) + 3);
  platform::write_file(file, bytes);
  struct Read {
    std::uint64_t offset;
    std::size_t count;
  };
  // Backwards and forwards, across the end, a whole file in one read, none.
  const Read kReads[] = {
      {bytes.size() - 10, 512}, {0, 100}, {4095, 4098},         {bytes.size(), 7},
      {bytes.size() + 9, 7},    {1, 0},   {0, bytes.size() + 1}};
  EXPECT_TRUE(platform::search_file(file, [&](platform::FileReader& reader) {
    EXPECT_EQ(reader.size(), bytes.size());
    for (const Read& read : kReads) {
      SCOPED_TRACE(std::to_string(read.offset) + "+" + std::to_string(read.count));
      const std::size_t from = std::min<std::size_t>(read.offset, bytes.size());
      EXPECT_TRUE(reader.read(read.offset, read.count) == bytes.substr(from, read.count));
    }
  }));
  const auto never = [](platform::FileReader&) { ADD_FAILURE() << "a search of a missing file"; };
  EXPECT_FALSE(platform::search_file(dir.path() / "missing", never));
  EXPECT_FALSE(platform::search_file(dir.path() / "no-dir" / "missing", never));
  fs::create_directory(dir.path() / "a-directory");
  EXPECT_THROW(platform::search_file(dir.path() / "a-directory",
                                     [](platform::FileReader& reader) { reader.read(0, 1); }),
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

// Reading a file or a pipe to its end, and a file at any offset, shared by
// files-posix.cpp and files-win32.cpp, each of which supplies its one read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/files.h"

namespace platform {

/// Reads to the end through `read_some(into, room)`, which reads at most
/// `room` bytes and returns how many (0 at the end), or a negative count
/// when the read fails, leaving the reason where its platform keeps it.
/// The first read goes to the stack, so that a small file (the usual case)
/// costs one allocation of its own size and no fresh page; what does not
/// fit grows in `bytes`. A file whose size is known (`expected`) and larger
/// than that is read into one buffer of its size and a byte more: growing
/// by doubling would touch twice its pages, each a page fault that costs
/// more than the read of it. Returns false when a read failed.
template <typename ReadSome>
bool read_to_end(ReadSome read_some, std::string& bytes, std::size_t expected = 0) {
  char first[4096];
  std::size_t used = 0;
  if (expected >= sizeof first) {
    bytes.resize(expected + 1);  // the byte more shows a file that grew
  } else {
    while (used < sizeof first) {
      const auto got = read_some(first + used, sizeof first - used);
      if (got < 0) return false;
      if (got == 0) {
        bytes.assign(first, used);
        return true;
      }
      used += static_cast<std::size_t>(got);
    }
    bytes.assign(first, used);
  }
  for (;;) {
    if (used == bytes.size()) bytes.resize(2 * used);
    const auto got = read_some(bytes.data() + used, bytes.size() - used);
    if (got < 0) return false;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  bytes.resize(used);
  return true;
}

/// What a path that should lead to a regular file led to instead.
enum class IrregularFile { kDirectory, kFifo, kSocket, kCharacterDevice, kBlockDevice, kOther };

/// The category of IrregularFile codes: each message names what was found
/// ("is a FIFO, not a regular file"), where std::errc::invalid_argument
/// would print as if a system call had been misused. Its codes compare equal
/// to std::errc::invalid_argument, as callers test them.
const std::error_category& irregular_file_category() noexcept;

/// The refusal of a file that is not a regular one, `found`: its read could
/// wait for a writer or never end.
[[noreturn]] inline void refuse_irregular(const std::filesystem::path& path, IrregularFile found) {
  throw std::filesystem::filesystem_error(
      "cannot read file", path,
      std::error_code(static_cast<int>(found), irregular_file_category()));
}

/// The refusal of a file larger than `max_bytes`.
[[noreturn]] inline void refuse_too_large(const std::filesystem::path& path,
                                          std::uint64_t max_bytes) {
  throw std::filesystem::filesystem_error(
      "file larger than " + std::to_string(max_bytes) + " bytes", path,
      std::make_error_code(std::errc::file_too_large));
}

/// Reads to the end as read_to_end() does, `expected` the size the file
/// had at its open, but never more than one byte past
/// `max_bytes`, whatever size the file had at the open: one that grows past
/// the limit while it is read is refused as too large, never taken in whole.
/// Returns false when a read failed.
template <typename ReadSome>
bool read_to_end_within(ReadSome read_some, std::uint64_t max_bytes, std::string& bytes,
                        const std::filesystem::path& path, std::uint64_t expected = 0) {
  // The one byte more is how a file that grew past the limit shows.
  std::uint64_t left =
      max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  const auto capped = [&](char* into, std::size_t room) {
    const auto allowed = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
    const auto got =
        allowed == 0 ? decltype(read_some(into, allowed)){0} : read_some(into, allowed);
    if (got > 0) left -= static_cast<std::uint64_t>(got);
    return got;
  };
  if (!read_to_end(capped, bytes, static_cast<std::size_t>(std::min(expected, max_bytes)))) {
    return false;
  }
  if (bytes.size() > max_bytes) refuse_too_large(path, max_bytes);
  return true;
}

/// A FileReader through `read_at(into, room, offset)`, the platform's one
/// read at an offset, which returns how many bytes it read (0 at the end)
/// and throws when the read fails.
template <typename ReadAt>
class ReaderAt final : public FileReader {
 public:
  ReaderAt(ReadAt read_at, std::uint64_t size) : read_at_(std::move(read_at)), size_(size) {}
  std::uint64_t size() const noexcept override { return size_; }
  std::string_view read(std::uint64_t offset, std::size_t count) override {
    buffer_.resize(count);
    std::size_t got = 0;
    while (got < count) {
      const std::size_t read = read_at_(buffer_.data() + got, count - got, offset + got);
      if (read == 0) break;
      got += read;
    }
    return std::string_view(buffer_.data(), got);
  }

 private:
  ReadAt read_at_;
  std::uint64_t size_;
  std::string buffer_;
};

}  // namespace platform

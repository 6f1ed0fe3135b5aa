// Whole-file reads and writes, removes and renames, that report the failing
// path. files-posix.cpp and files-win32.cpp implement the parts that differ.
//
// On Windows every file is opened with FILE_SHARE_READ, FILE_SHARE_WRITE and
// FILE_SHARE_DELETE, so that a file one process has open never stands in the
// way of another's read, write, delete or rename; the C runtime's _wfopen and
// std::fstream pass no FILE_SHARE_DELETE. A program that opens a file without
// them (a virus scanner, an indexer, a reader using fstream) holds it for a
// while: removes, renames and creations retry for about a second first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

/// Creates or truncates `path` and writes all of `bytes`, unchanged (no
/// line-end translation anywhere). Throws std::filesystem::filesystem_error
/// naming the path.
void write_file(const std::filesystem::path& path, std::string_view bytes);

/// Reads the whole file as bytes. Throws std::filesystem::filesystem_error
/// naming the path; held_by_another_program() tells from its code whether a
/// later try may succeed. A read does not wait for a file that is held.
std::string read_file(const std::filesystem::path& path);

/// As read_file(), but nothing when there is no such file or no such
/// directory on the way to it: the usual answer for a file that is only
/// written once needed, at the cost of no exception and no separate query.
std::optional<std::string> read_file_if_present(const std::filesystem::path& path);

/// Reads of one open file at any offset.
class FileReader {
 public:
  virtual ~FileReader() = default;
  /// The file's size when it was opened.
  virtual std::uint64_t size() const noexcept = 0;
  /// Up to `count` bytes at `offset`, fewer only at the end of the file;
  /// valid until the next read. Throws std::filesystem::filesystem_error
  /// naming the path.
  virtual std::string_view read(std::uint64_t offset, std::size_t count) = 0;
};

/// Opens `path` and hands `search` a reader of it, for a search that reads
/// a few places of a large file (a sorted index) and keeps none of it.
/// Returns false when there is no such file or no such directory on the way
/// to it. Throws std::filesystem::filesystem_error naming the path.
bool search_file(const std::filesystem::path& path, const std::function<void(FileReader&)>& search);

/// Reads standard input to its end, as bytes. Throws std::system_error.
std::string read_standard_input();

/// What the file system says of a file without reading it: enough to tell
/// that it was written or replaced since.
struct FileStamp {
  std::string identity;       ///< device and file number: another file has another
  std::uint64_t size = 0;     ///< in bytes
  std::int64_t modified = 0;  ///< last write time, in nanoseconds since 1970
  bool operator==(const FileStamp&) const = default;
};

/// The stamp of the file at `path`; nothing when there is none, or when the
/// file system cannot say.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path) noexcept;

/// A file's first bytes and its stamp, both taken through one open of it.
struct FileHead {
  std::string bytes;  ///< the first bytes asked for; fewer if the file is shorter
  FileStamp stamp;
};

/// Reads the first `count` bytes of `path`, and its stamp. Throws
/// std::filesystem::filesystem_error naming the path.
FileHead read_file_head(const std::filesystem::path& path, std::size_t count);

/// Reads the whole file and requires it to be valid UTF-8; invalid content
/// throws std::filesystem::filesystem_error with std::errc::illegal_byte_sequence,
/// naming the path and the offset of the first bad byte.
std::string read_utf8_file(const std::filesystem::path& path);

/// Removes the file `path`; returns false when there was none. Throws
/// std::filesystem::filesystem_error naming the path, a directory included
/// (at once: a directory is not waited for as a held file is).
bool remove_file(const std::filesystem::path& path);

/// Renames the file `from` to `to`, replacing a file at `to` in one step, so
/// that a reader of `to` finds the old content or the new. Throws
/// std::filesystem::filesystem_error naming both paths.
void rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

/// Whether `error`, thrown by a function here, says that another program
/// holds the file just now (a sharing or lock violation), so that the same
/// call may succeed later. Never true on POSIX, where nothing holds a file.
bool held_by_another_program(const std::error_code& error) noexcept;

/// True when a query of the entry's metadata succeeds, whatever kind of entry
/// it is; any error of that query counts as absent.
bool entry_exists(const std::filesystem::path& path) noexcept;

/// The path as UTF-8 text, on every platform.
std::string to_utf8(const std::filesystem::path& path);

}  // namespace platform

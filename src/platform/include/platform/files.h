// Whole-file reads and writes, removes and renames, that report the failing
// path, and files private to their owner, replaced whole. files-posix.cpp
// and files-win32.cpp implement the parts that differ.
//
// On Windows every file is opened with FILE_SHARE_READ, FILE_SHARE_WRITE and
// FILE_SHARE_DELETE, so that a file one process has open never stands in the
// way of another's read, write, delete or rename; the C runtime's _wfopen and
// std::fstream pass no FILE_SHARE_DELETE. A program that opens a file without
// them (a virus scanner, an indexer, a reader using fstream) holds it for a
// while: removes, renames and creations retry for about a second first.
#pragma once

#include <cstddef>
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

/// What a read does with a file that another program has open for writing.
/// Windows can tell, since a writer there holds the file open until it is
/// done with it: kRefuse then fails the open as held_by_another_program(),
/// so that a file still being written is left for a later look. Elsewhere
/// nothing tells, and both read.
enum class WhileWritten { kRead, kRefuse };

/// Reads the whole of `path`, which must be a regular file of at most
/// `max_bytes`, for a file whose content comes from outside (anyone can put
/// something in a data home). The open cannot block, as a plain open of a
/// FIFO does until a writer comes, and what is not a regular file, a link
/// to one included (a FIFO, a device such as /dev/zero, a socket, a
/// directory), is refused with a code that names what was found ("is a
/// FIFO, not a regular file") and compares equal to
/// std::errc::invalid_argument. A file larger than `max_bytes`, even one
/// that grows to that while it is read, is refused with
/// std::errc::file_too_large; no more than one byte past the limit is ever
/// read. Otherwise throws as read_file() does.
/// Every error is a std::filesystem::filesystem_error naming the path.
std::string read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                              WhileWritten while_written = WhileWritten::kRead);

/// As read_regular_file(), but nothing when there is no such file or no such
/// directory on the way to it, as read_file_if_present() says.
std::optional<std::string> read_regular_file_if_present(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes);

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
/// a file in pieces and keeps none of it. Returns false when there is no
/// such file or no such directory on the way to it. Opens and refuses as
/// read_regular_file() does, with no size limit: the search bounds what it
/// reads (by size(), say). A file cut short meanwhile reads as ending
/// there. Throws std::filesystem::filesystem_error naming the path.
bool search_file(const std::filesystem::path& path, const std::function<void(FileReader&)>& search);

/// Reads standard input to its end, as bytes. Throws std::system_error.
std::string read_standard_input();

/// Reads at most `room` bytes of standard input into `into`, and returns
/// how many: 0 only at its end. For a reader that must not hold all of a
/// large input at once. Throws std::system_error.
std::size_t read_standard_input_some(char* into, std::size_t room);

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

/// A name in a directory as the platform spells it: bytes on POSIX, UTF-16
/// on Windows.
using NativeName = std::basic_string_view<std::filesystem::path::value_type>;

/// Lists `dir` once and calls `visit` with the name of each entry that is a
/// directory, or a link to one, and the stamp of the file `file` inside it
/// (as file_stamp() takes it, following links), or nothing when there is
/// none. Entries that are not directories are passed over. Each stamp is
/// taken relative to the open directory, with no path built per entry: a
/// scan of ten thousand agents is this and nothing else. Throws
/// std::filesystem::filesystem_error naming `dir` when it cannot be listed.
void for_each_subdirectory_file_stamp(
    const std::filesystem::path& dir, const std::filesystem::path& file,
    const std::function<void(NativeName name, const std::optional<FileStamp>& stamp)>& visit);

/// A file's first bytes and its stamp, both taken through one open of it.
struct FileHead {
  std::string bytes;  ///< the first bytes asked for; fewer if the file is shorter
  FileStamp stamp;
};

/// Reads the first `count` bytes of `path`, and its stamp. Opens and refuses
/// as read_regular_file() does; `count` is the limit of the read. Throws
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

// Files and directories that only their owner can open: a tool's messages
// are private to the user whose agents send them, whatever the umask says.
// On Windows a new file takes the ACL of the user's profile, which already
// keeps it to that user, so nothing is done there.

/// Creates `path` as an empty file, readable and writable by its owner only
/// (0600), unless something exists there already; returns whether it
/// created it. The mode is set before anything is written, so that nobody
/// else can open the file while it holds data. On Windows it creates nothing
/// and returns false: whoever writes the file next creates it. Throws
/// std::filesystem::filesystem_error naming the path.
bool create_private_file(const std::filesystem::path& path);

/// Creates the directory `path` unless it exists, open to its owner only
/// (0700 on POSIX); returns whether it created it. Throws
/// std::filesystem::filesystem_error naming the path, also when something
/// that is no directory is there.
bool create_private_directory(const std::filesystem::path& path);

/// Makes the existing file `path` readable and writable by its owner only;
/// nothing on Windows. Throws std::filesystem::filesystem_error naming the
/// path.
void make_private(const std::filesystem::path& path);

/// Writes `bytes` to a new temporary file beside `path`, then renames it
/// onto `path`, so a concurrent reader sees the old content or the new,
/// never a part. The temporary's name starts with a dot and ends in ".tmp",
/// so that a reader who lists the directory (the tool's agent scan, its
/// inbox) passes it over if we die before the rename. The file is readable
/// by its owner only (create_private_file()). Temporaries that a killed run
/// left in the directory are removed afterwards once they are a minute old.
/// Throws std::filesystem::filesystem_error.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

/// The content of a file written with replace_file() only to spare later
/// work (a cache, a remembered state): nothing when it is missing or cannot
/// be read, for either means that nothing is known. So is one that is not a
/// regular file (a FIFO, a device) or is larger than `max_bytes`: neither is
/// ever opened in a way that waits, nor read past the limit
/// (read_regular_file()). A missing file costs no exception.
std::optional<std::string> read_if_readable(const std::filesystem::path& path,
                                            std::uint64_t max_bytes);

/// Whether `error`, thrown by a function here, says that another program
/// holds the file just now (a sharing or lock violation), so that the same
/// call may succeed later. Never true on POSIX, where nothing holds a file.
bool held_by_another_program(const std::error_code& error) noexcept;

/// True when a query of the entry's metadata succeeds, whatever kind of entry
/// it is; any error of that query counts as absent.
bool entry_exists(const std::filesystem::path& path) noexcept;

/// Who owns a file or directory on POSIX, and what its permission bits let
/// whom do: what a user needs to hear about a file they cannot open, such
/// as one that a command run with sudo left owned by root.
struct Ownership {
  std::uint32_t user = 0;   ///< owner's user id
  std::uint32_t group = 0;  ///< owner's group id
  std::uint32_t mode = 0;   ///< permission bits (07777)
};

/// The ownership of the entry at `path`, following links; nothing when it
/// cannot be looked at, and always nothing on Windows, where ACLs decide.
std::optional<Ownership> ownership(const std::filesystem::path& path) noexcept;

/// The user and group ids this process acts as (its effective ids), with
/// the mode field unused; nothing on Windows.
std::optional<Ownership> current_user() noexcept;

/// The path as UTF-8 text, on every platform.
std::string to_utf8(const std::filesystem::path& path);

}  // namespace platform

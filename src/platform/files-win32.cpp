#include "platform/files.h"

// Only a few kernel32 calls are needed; keep the min/max macros out.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "read_to_end.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

std::error_code last_error() noexcept {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

[[noreturn]] void fail(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, last_error());
}

bool is_transient(DWORD error) noexcept {
  // A delete-pending file, or one opened without FILE_SHARE_DELETE, gives
  // ERROR_ACCESS_DENIED to a delete, rename or create, as a locked one gives
  // a sharing violation.
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

/// Runs `attempt`, a call that returns whether it succeeded and leaves its
/// error in GetLastError(), until it succeeds, fails for good, or has been
/// tried ten times. As SQLite's Windows VFS does against virus scanners: 25 ms
/// times the try number between tries, about a second in all. The last error
/// is left in GetLastError().
template <typename Attempt>
bool retrying(Attempt attempt) {
  constexpr DWORD kTries = 10, kStepMs = 25;
  for (DWORD tried = 1;; ++tried) {
    if (attempt()) return true;
    const DWORD error = ::GetLastError();
    if (tried == kTries || !is_transient(error)) return false;
    ::Sleep(kStepMs * tried);
    ::SetLastError(error);
  }
}

/// Closes the handle when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const noexcept { return handle_; }
  /// Closes now, for the error a close can report.
  bool close() noexcept { return ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)); }

 private:
  HANDLE handle_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/// The stamp of a file, from what GetFileInformationByHandle said of it.
FileStamp stamp_of(const BY_HANDLE_FILE_INFORMATION& info) {
  const auto wide = [](DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
  };
  // FILETIME counts 100 ns from 1601; the Unix epoch lies 11,644,473,600 s on.
  constexpr std::int64_t kUnixEpoch = 116'444'736'000'000'000;
  const auto written = static_cast<std::int64_t>(
      wide(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
  return FileStamp{.identity = std::to_string(info.dwVolumeSerialNumber) + ":" +
                               std::to_string(wide(info.nFileIndexHigh, info.nFileIndexLow)),
                   .size = wide(info.nFileSizeHigh, info.nFileSizeLow),
                   .modified = (written - kUnixEpoch) * 100};
}

/// One read of `file` for read_to_end(); a pipe whose writer has gone is
/// at its end.
auto reader(HANDLE file) {
  return [file](char* into, std::size_t room) -> std::ptrdiff_t {
    DWORD got = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(room, 1 << 20));
    if (::ReadFile(file, into, chunk, &got, nullptr)) return got;
    return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  };
}

HANDLE open_for_reading(const fs::path& path, WhileWritten while_written = WhileWritten::kRead) {
  // No retries: a reader that finds a file held just leaves it for later.
  // Sharing no write makes the open fail while a writer holds the file.
  const DWORD share =
      while_written == WhileWritten::kRefuse ? FILE_SHARE_READ | FILE_SHARE_DELETE : kShareAll;
  return ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string read_opened(const Handle& file, const fs::path& path) {
  std::string bytes;
  if (!read_to_end(reader(file.get()), bytes)) fail("cannot read file", path);
  return bytes;
}

/// Refuses the open `file` unless it is a file on disk: a path can lead to
/// a pipe or a device through a link, and a read of one may wait for a
/// writer or never end. A directory never opens here, as CreateFileW opens
/// one only with FILE_FLAG_BACKUP_SEMANTICS.
void require_disk_file(const Handle& file, const fs::path& path) {
  // A failed query says FILE_TYPE_UNKNOWN, which is refused the same way.
  switch (::GetFileType(file.get())) {
    case FILE_TYPE_DISK:
      return;
    case FILE_TYPE_PIPE:  // a named pipe, or a socket
      refuse_irregular(path, IrregularFile::kFifo);
    case FILE_TYPE_CHAR:  // NUL, CON, a serial port
      refuse_irregular(path, IrregularFile::kCharacterDevice);
    default:
      refuse_irregular(path, IrregularFile::kOther);
  }
}

std::string read_regular_opened(const Handle& file, const fs::path& path, std::uint64_t max_bytes) {
  require_disk_file(file, path);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) fail("cannot read file", path);
  if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) refuse_too_large(path, max_bytes);
  std::string bytes;
  if (!read_to_end_within(reader(file.get()), max_bytes, bytes, path,
                          static_cast<std::uint64_t>(size.QuadPart))) {
    fail("cannot read file", path);
  }
  return bytes;
}

bool names_a_directory(const fs::path& path) noexcept {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

/// Throws for an open_for_reading() of a file that must be a regular one
/// that failed. A directory, which CreateFileW opens only with
/// FILE_FLAG_BACKUP_SEMANTICS, fails as access denied: it is refused as
/// every other file that is not a regular one is.
[[noreturn]] void fail_open_regular(const fs::path& path) {
  const DWORD error = ::GetLastError();
  if (error == ERROR_ACCESS_DENIED && names_a_directory(path)) {
    refuse_irregular(path, IrregularFile::kDirectory);
  }
  ::SetLastError(error);
  fail("cannot open file", path);
}

}  // namespace

void write_file(const fs::path& path, std::string_view bytes) {
  HANDLE opened = INVALID_HANDLE_VALUE;
  retrying([&] {
    opened = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    return opened != INVALID_HANDLE_VALUE;
  });
  Handle file(opened);
  if (!file.valid()) fail("cannot create file", path);
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(
        std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max() / 2));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
      fail("cannot write file", path);
    }
    bytes.remove_prefix(written);
  }
  if (!file.close()) fail("cannot write file", path);
}

std::string read_file(const fs::path& path) {
  Handle file(open_for_reading(path));
  if (!file.valid()) fail("cannot open file", path);
  return read_opened(file, path);
}

std::optional<std::string> read_file_if_present(const fs::path& path) {
  Handle file(open_for_reading(path));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    fail("cannot open file", path);
  }
  return read_opened(file, path);
}

std::string read_regular_file(const fs::path& path, std::uint64_t max_bytes,
                              WhileWritten while_written) {
  Handle file(open_for_reading(path, while_written));
  if (!file.valid()) fail_open_regular(path);
  return read_regular_opened(file, path, max_bytes);
}

std::optional<std::string> read_regular_file_if_present(const fs::path& path,
                                                        std::uint64_t max_bytes) {
  Handle file(open_for_reading(path));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    fail_open_regular(path);
  }
  return read_regular_opened(file, path, max_bytes);
}

bool search_file(const fs::path& path, const std::function<void(FileReader&)>& search) {
  Handle file(open_for_reading(path));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    fail_open_regular(path);
  }
  require_disk_file(file, path);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) fail("cannot read file", path);
  const auto read_at = [&](char* into, std::size_t room, std::uint64_t offset) -> std::size_t {
    // On a handle opened for synchronous reads, the offset in OVERLAPPED is
    // where this read starts.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(room, 1 << 20));
    if (::ReadFile(file.get(), into, chunk, &got, &at)) return got;
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    fail("cannot read file", path);
  };
  ReaderAt reader(read_at, static_cast<std::uint64_t>(size.QuadPart));
  search(reader);
  return true;
}

std::string read_standard_input() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  std::string bytes;
  if (input == nullptr || input == INVALID_HANDLE_VALUE) {
    ::SetLastError(ERROR_INVALID_HANDLE);
  } else if (read_to_end(reader(input), bytes)) {
    return bytes;
  }
  throw std::system_error(last_error(), "cannot read standard input");
}

std::size_t read_standard_input_some(char* into, std::size_t room) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) {
    ::SetLastError(ERROR_INVALID_HANDLE);
  } else if (const std::ptrdiff_t got = reader(input)(into, room); got >= 0) {
    return static_cast<std::size_t>(got);
  }
  throw std::system_error(last_error(), "cannot read standard input");
}

FileHead read_file_head(const fs::path& path, std::size_t count) {
  Handle file(open_for_reading(path));
  if (!file.valid()) fail_open_regular(path);
  require_disk_file(file, path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) fail("cannot read file", path);
  FileHead head{.bytes = {}, .stamp = stamp_of(info)};
  head.bytes.resize(count);
  std::size_t got = 0;
  while (got < count) {
    DWORD read = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(count - got, 1 << 20));
    if (!::ReadFile(file.get(), head.bytes.data() + got, chunk, &read, nullptr)) {
      fail("cannot read file", path);
    }
    if (read == 0) break;
    got += read;
  }
  head.bytes.resize(got);
  return head;
}

std::optional<FileStamp> file_stamp(const fs::path& path) noexcept {
  // No access asked, so that a file that another program holds, even one
  // opened without sharing, still answers; the handle is needed for the
  // file's number, which a query by path does not give.
  Handle file(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.valid() || !::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  try {
    return stamp_of(info);
  } catch (...) {
    return std::nullopt;
  }
}

// Windows decides access by ACLs, which a uid and mode bits cannot say.
std::optional<Ownership> ownership(const fs::path&) noexcept { return std::nullopt; }
std::optional<Ownership> current_user() noexcept { return std::nullopt; }

void for_each_subdirectory_file_stamp(
    const fs::path& dir, const fs::path& file,
    const std::function<void(NativeName, const std::optional<FileStamp>&)>& visit) {
  // The basic information and large fetches: no short names to make up,
  // and fewer calls into the kernel for a large directory. The stamp needs
  // the file's number, which only a handle gives, so each file is opened
  // as file_stamp() opens it.
  WIN32_FIND_DATAW found{};
  const HANDLE search =
      ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                         nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return;  // no entries at all
    fail("cannot list directory", dir);
  }
  struct Closer {
    void operator()(HANDLE handle) const noexcept { ::FindClose(handle); }
  };
  const std::unique_ptr<void, Closer> closing(search);
  do {
    const std::wstring_view name(found.cFileName);
    // A link to a directory has the directory attribute too.
    if (name == L"." || name == L".." || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      continue;
    }
    visit(name, file_stamp(dir / name / file));
  } while (::FindNextFileW(search, &found));
  if (::GetLastError() != ERROR_NO_MORE_FILES) fail("cannot list directory", dir);
}

bool remove_file(const fs::path& path) {
  const bool removed = retrying([&] {
    if (::DeleteFileW(path.c_str())) return true;
    // A directory answers as a held file does, yet no wait will help.
    if (::GetLastError() == ERROR_ACCESS_DENIED && names_a_directory(path)) {
      ::SetLastError(ERROR_DIRECTORY);
    }
    return false;
  });
  if (removed) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  fail("cannot remove file", path);
}

void rename_file(const fs::path& from, const fs::path& to) {
  // MOVEFILE_REPLACE_EXISTING replaces `to` in one step, as rename does on
  // POSIX; a reader that has `to` open with FILE_SHARE_DELETE keeps the old
  // file's content.
  if (!retrying([&] {
        return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
      })) {
    throw fs::filesystem_error("cannot rename file", from, to, last_error());
  }
}

bool held_by_another_program(const std::error_code& error) noexcept {
  return error.category() == std::system_category() &&
         (error.value() == ERROR_SHARING_VIOLATION || error.value() == ERROR_LOCK_VIOLATION);
}

// A new file or directory takes the ACL of the folder it is made in, which
// in the user's profile keeps it to that user already.

bool create_private_file(const fs::path&) { return false; }

bool create_private_directory(const fs::path& path) { return fs::create_directory(path); }

void make_private(const fs::path&) {}

}  // namespace platform

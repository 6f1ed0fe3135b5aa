#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "read_to_end.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

/// Closes the descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  /// Closes now, for the error a close can report (NFS reports late writes).
  int close() noexcept { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

/// The stamp of a file, from what stat or fstat said of it.
FileStamp stamp_of(const struct stat& info) {
#ifdef __APPLE__
  // macOS names POSIX's st_mtim after its BSD origin.
  const struct timespec& modified = info.st_mtimespec;
#else
  const struct timespec& modified = info.st_mtim;
#endif
  return FileStamp{
      .identity = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino),
      .size = static_cast<std::uint64_t>(info.st_size),
      .modified = static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec};
}

/// One read of `fd` for read_to_end(), again when a signal interrupted it.
auto reader(int fd) {
  return [fd](char* into, std::size_t room) {
    for (;;) {
      const ssize_t got = ::read(fd, into, room);
      if (got >= 0 || errno != EINTR) return got;
    }
  };
}

std::string read_opened(const Descriptor& file, const fs::path& path) {
  std::string bytes;
  if (!read_to_end(reader(file.get()), bytes)) fail("cannot read file", path);
  return bytes;
}

/// Opens `path` for reading so that the open cannot block: without
/// O_NONBLOCK, the open of a FIFO waits until a writer comes. O_NOCTTY, so
/// that a terminal never becomes our controlling one.
int open_without_blocking(const fs::path& path) noexcept {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

IrregularFile kind_of(mode_t mode) noexcept {
  if (S_ISDIR(mode)) return IrregularFile::kDirectory;
  if (S_ISFIFO(mode)) return IrregularFile::kFifo;
  if (S_ISSOCK(mode)) return IrregularFile::kSocket;
  if (S_ISCHR(mode)) return IrregularFile::kCharacterDevice;
  if (S_ISBLK(mode)) return IrregularFile::kBlockDevice;
  return IrregularFile::kOther;
}

/// What fstat says of the open `file`, which must be a regular file: a read
/// of a FIFO waits for a writer, and one of a device may never end. Its
/// O_NONBLOCK stays set, since a regular file's reads never wait anyway.
struct stat regular_file_info(const Descriptor& file, const fs::path& path) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail("cannot read file", path);
  if (!S_ISREG(info.st_mode)) refuse_irregular(path, kind_of(info.st_mode));
  return info;
}

std::string read_regular_opened(const Descriptor& file, const fs::path& path,
                                std::uint64_t max_bytes) {
  const struct stat info = regular_file_info(file, path);
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) refuse_too_large(path, max_bytes);
  std::string bytes;
  if (!read_to_end_within(reader(file.get()), max_bytes, bytes, path,
                          static_cast<std::uint64_t>(info.st_size))) {
    fail("cannot read file", path);
  }
  return bytes;
}

}  // namespace

void write_file(const fs::path& path, std::string_view bytes) {
  // Close-on-exec, so that no child another thread starts keeps it open.
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) fail("cannot create file", path);
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) fail("cannot write file", path);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (file.close() != 0) fail("cannot write file", path);
}

std::string read_file(const fs::path& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) fail("cannot open file", path);
  return read_opened(file, path);
}

std::optional<std::string> read_file_if_present(const fs::path& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  if (file.get() < 0) fail("cannot open file", path);
  return read_opened(file, path);
}

std::string read_regular_file(const fs::path& path, std::uint64_t max_bytes, WhileWritten) {
  Descriptor file(open_without_blocking(path));
  if (file.get() < 0) fail("cannot open file", path);
  return read_regular_opened(file, path, max_bytes);
}

std::optional<std::string> read_regular_file_if_present(const fs::path& path,
                                                        std::uint64_t max_bytes) {
  Descriptor file(open_without_blocking(path));
  if (file.get() < 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  if (file.get() < 0) fail("cannot open file", path);
  return read_regular_opened(file, path, max_bytes);
}

bool search_file(const fs::path& path, const std::function<void(FileReader&)>& search) {
  Descriptor file(open_without_blocking(path));
  if (file.get() < 0 && (errno == ENOENT || errno == ENOTDIR)) return false;
  if (file.get() < 0) fail("cannot open file", path);
  const struct stat info = regular_file_info(file, path);
  const auto read_at = [&](char* into, std::size_t room, std::uint64_t offset) -> std::size_t {
    for (;;) {
      const ssize_t got = ::pread(file.get(), into, room, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) fail("cannot read file", path);
    }
  };
  ReaderAt reader(read_at, static_cast<std::uint64_t>(info.st_size));
  search(reader);
  return true;
}

std::string read_standard_input() {
  std::string bytes;
  if (!read_to_end(reader(STDIN_FILENO), bytes)) {
    throw std::system_error(errno, std::generic_category(), "cannot read standard input");
  }
  return bytes;
}

std::size_t read_standard_input_some(char* into, std::size_t room) {
  const ssize_t got = reader(STDIN_FILENO)(into, room);
  if (got < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read standard input");
  }
  return static_cast<std::size_t>(got);
}

bool remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  fail("cannot remove file", path);
}

void rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw fs::filesystem_error("cannot rename file", from, to,
                               std::error_code(errno, std::generic_category()));
  }
}

bool held_by_another_program(const std::error_code&) noexcept { return false; }

FileHead read_file_head(const fs::path& path, std::size_t count) {
  Descriptor file(open_without_blocking(path));
  if (file.get() < 0) fail("cannot open file", path);
  const struct stat info = regular_file_info(file, path);
  FileHead head{.bytes = {}, .stamp = stamp_of(info)};
  head.bytes.resize(count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t read =
        ::pread(file.get(), head.bytes.data() + got, count - got, static_cast<off_t>(got));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) fail("cannot read file", path);
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  head.bytes.resize(got);
  return head;
}

std::optional<FileStamp> file_stamp(const fs::path& path) noexcept {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  try {
    return stamp_of(info);
  } catch (...) {
    return std::nullopt;  // out of memory for the text
  }
}

std::optional<Ownership> ownership(const fs::path& path) noexcept {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Ownership{.user = static_cast<std::uint32_t>(info.st_uid),
                   .group = static_cast<std::uint32_t>(info.st_gid),
                   .mode = static_cast<std::uint32_t>(info.st_mode & 07777)};
}

std::optional<Ownership> current_user() noexcept {
  return Ownership{.user = static_cast<std::uint32_t>(::geteuid()),
                   .group = static_cast<std::uint32_t>(::getegid()),
                   .mode = 0};
}

void for_each_subdirectory_file_stamp(
    const fs::path& dir, const fs::path& file,
    const std::function<void(NativeName, const std::optional<FileStamp>&)>& visit) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot list directory", dir);
  // The stream owns the descriptor from here on; fstatat uses it too.
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(fd), ::closedir);
  if (!stream) {
    const int error = errno;
    ::close(fd);
    errno = error;
    fail("cannot list directory", dir);
  }
  const std::string suffix = "/" + file.native();
  std::string relative;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) fail("cannot list directory", dir);
      return;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // A file system that says what an entry is spares the stat of a file;
    // a link may lead to a directory, and an unknown type is stat'ed.
    if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
      continue;
    }
    relative.assign(name);
    relative += suffix;
    struct stat info {};
    std::optional<FileStamp> stamp;
    if (::fstatat(fd, relative.c_str(), &info, 0) == 0) {
      stamp = stamp_of(info);
    } else if (errno == ENOTDIR) {
      continue;  // not a directory after all
    }
    visit(name, stamp);
  }
}

namespace {

constexpr mode_t kPrivateFile = S_IRUSR | S_IWUSR;
constexpr mode_t kPrivateDirectory = S_IRWXU;

}  // namespace

bool create_private_file(const fs::path& path) {
  // O_EXCL, so that a file another run created meanwhile (a spool it has
  // begun to write) is never truncated.
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFile));
  if (file.get() < 0 && errno == EEXIST) return false;
  if (file.get() < 0) fail("cannot create file", path);
  // The umask may have taken the owner's bits too; this sets the mode
  // exactly, before anything is written.
  if (::fchmod(file.get(), kPrivateFile) != 0) fail("cannot set the mode of file", path);
  return true;
}

bool create_private_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), kPrivateDirectory) != 0) {
    const int error = errno;
    std::error_code ignored;
    if (error == EEXIST && fs::is_directory(path, ignored)) return false;
    errno = error;
    fail("cannot create directory", path);
  }
  if (::chmod(path.c_str(), kPrivateDirectory) != 0) {
    fail("cannot set the mode of directory", path);
  }
  return true;
}

void make_private(const fs::path& path) {
  if (::chmod(path.c_str(), kPrivateFile) != 0) fail("cannot set the mode of file", path);
}

}  // namespace platform

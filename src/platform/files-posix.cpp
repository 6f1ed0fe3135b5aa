#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool search_file(const fs::path& path, const std::function<void(FileReader&)>& search) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0 && (errno == ENOENT || errno == ENOTDIR)) return false;
  if (file.get() < 0) fail("cannot open file", path);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail("cannot read file", path);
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
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) fail("cannot open file", path);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail("cannot read file", path);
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

}  // namespace platform

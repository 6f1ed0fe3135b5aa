#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "pelk/private_files.h"

namespace pelk {
namespace fs = std::filesystem;
namespace {

constexpr mode_t kPrivateFile = S_IRUSR | S_IWUSR;
constexpr mode_t kPrivateDirectory = S_IRWXU;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

bool create_private_file(const fs::path& path) {
  // O_EXCL, so that a file another run created meanwhile (a spool it has
  // begun to write) is never truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFile);
  if (fd < 0 && errno == EEXIST) return false;
  if (fd < 0) fail("cannot create file", path, errno);
  // The umask may have taken the owner's bits too; this sets the mode
  // exactly, before anything is written.
  const int changed = ::fchmod(fd, kPrivateFile);
  const int error = errno;
  ::close(fd);
  if (changed != 0) fail("cannot set the mode of file", path, error);
  return true;
}

bool create_private_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), kPrivateDirectory) != 0) {
    const int error = errno;
    std::error_code ignored;
    if (error == EEXIST && fs::is_directory(path, ignored)) return false;
    fail("cannot create directory", path, error);
  }
  if (::chmod(path.c_str(), kPrivateDirectory) != 0) {
    fail("cannot set the mode of directory", path, errno);
  }
  return true;
}

void make_private(const fs::path& path) {
  if (::chmod(path.c_str(), kPrivateFile) != 0) fail("cannot set the mode of file", path, errno);
}

}  // namespace pelk

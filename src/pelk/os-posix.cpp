#include "pelk/os.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace pelk::os {

void prepare_standard_streams() {
  // The host may close our stdout early; then a write must fail with EPIPE,
  // which we report, rather than kill us with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

std::optional<std::string> search_mapped_file(
    const std::filesystem::path& file,
    const std::function<std::optional<std::string>(std::string_view)>& search) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> answer;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data != MAP_FAILED) {
      answer = search(std::string_view(static_cast<const char*>(data), size));
      ::munmap(data, size);
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace pelk::os

/*
 * Maps a file privately and read-only, lets the callback search the bytes in place, then releases
 * the mapping and the descriptor.
 */
#include "pelk/os.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelk::os {

std::optional<std::string> search_mapped_file(
    const std::filesystem::path& file,
    const std::function<std::optional<std::string>(std::string_view)>& search) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> answer;
  struct stat info {};
  // mmap fails for length zero, so an empty file stops here.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data != MAP_FAILED) {
      // The answer owns its characters; the view dies with munmap.
      answer = search(std::string_view(static_cast<const char*>(data), size));
      ::munmap(data, size);
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace pelk::os

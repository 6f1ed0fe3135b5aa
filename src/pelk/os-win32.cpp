/*
 * Opens a file, maps a view of it through a mapping object, runs the callback over the view and
 * releases all three in reverse order.
 */
#include "pelk/os.h"

// Keep the min/max macros out.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace pelk::os {

std::optional<std::string> search_mapped_file(
    const std::filesystem::path& file,
    const std::function<std::optional<std::string>(std::string_view)>& search) {
  // Without FILE_SHARE_WRITE this open fails while another handle has write access, and the caller
  // then gets nothing.
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> answer;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(handle, &size) && size.QuadPart > 0) {
    // Zero maximum sizes mean the file's current length, which Windows refuses for an empty file.
    const HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping != nullptr) {
      if (const void* data = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) {
        answer = search(std::string_view(static_cast<const char*>(data),
                                         static_cast<std::size_t>(size.QuadPart)));
        UnmapViewOfFile(data);
      }
      CloseHandle(mapping);
    }
  }
  CloseHandle(handle);
  return answer;
}

}  // namespace pelk::os

#include "pelk/os.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>
// Only GetEnvironmentVariableW is needed; keep the min/max macros out.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/files.h"

namespace pelk::os {
namespace {

/// The variable's value in the native wide encoding, or nothing when unset.
/// GetEnvironmentVariableW, not _wgetenv: that one is deprecated for MSVC,
/// and _wdupenv_s is missing from the msvcrt.dll that MinGW links.
std::optional<std::wstring> wide_environment(const char* name) {
  const std::wstring wide_name(name, name + std::strlen(name));  // names are ASCII
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD size =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();  // set, but empty
    }
    // Too small a buffer gives the size needed, terminator included.
    const bool fits = size < value.size();
    value.resize(size);
    if (fits) return value;
  }
}

}  // namespace

void prepare_standard_streams() {
  // In text mode the C runtime turns "\n" into "\r\n" on output and stops
  // reading at ^Z; message bodies must pass through byte for byte.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

std::optional<std::string> environment_text(const char* name) {
  const auto value = wide_environment(name);
  if (!value) return std::nullopt;
  return platform::to_utf8(std::filesystem::path(*value));
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  const auto value = wide_environment(name);
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(_getpid()); }

std::optional<std::string> search_mapped_file(
    const std::filesystem::path& file,
    const std::function<std::optional<std::string>(std::string_view)>& search) {
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> answer;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(handle, &size) && size.QuadPart > 0) {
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

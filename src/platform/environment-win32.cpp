#include "platform/environment.h"

#include <fcntl.h>
#include <io.h>
// Only a few kernel32 calls are needed; keep the min/max macros out.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/files.h"

namespace platform {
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

std::optional<std::string> environment_text(const char* name) {
  const auto value = wide_environment(name);
  if (!value) return std::nullopt;
  return to_utf8(std::filesystem::path(*value));
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  const auto value = wide_environment(name);
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

std::vector<std::string> command_line_arguments(int, char**) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot read the command line");
  }
  std::vector<std::string> arguments;
  try {
    for (int i = 1; i < count; ++i) arguments.push_back(to_utf8(std::filesystem::path(wide[i])));
  } catch (...) {
    ::LocalFree(wide);
    throw;
  }
  ::LocalFree(wide);
  return arguments;
}

std::uint32_t current_process_id() noexcept {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

void kill_current_process() noexcept {
  // 137 is what a shell reports for a SIGKILL; TerminateProcess does not
  // return for the calling process.
  TerminateProcess(GetCurrentProcess(), 137);
  std::abort();
}

// Windows has no SIGPIPE: a write to a closed pipe only fails.
void prepare_parent_process() noexcept {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

void prepare_standard_streams() noexcept {
  // In text mode the C runtime turns "\n" into "\r\n" on output and stops
  // reading at ^Z; message bodies must pass through byte for byte.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace platform

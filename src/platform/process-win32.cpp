#include "platform/process.h"

// Keep windows.h from defining min and max as macros.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace platform {
namespace {

// What a child that we end ourselves exits with.
constexpr UINT kKilledExitCode = ERROR_PROCESS_ABORTED;

[[noreturn]] void throw_windows_error(DWORD error, const std::string& what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

[[noreturn]] void throw_last_error(const std::string& what) {
  throw_windows_error(::GetLastError(), what);
}

/// A kernel handle that closes itself.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  HANDLE get() const noexcept { return handle_; }
  void close() noexcept {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
      ::CloseHandle(std::exchange(handle_, nullptr));
    }
  }

 private:
  HANDLE handle_ = nullptr;
};

/// `text` (UTF-8) as UTF-16. Everything converted here goes to a child, where
/// a NUL would silently cut the text short, so a NUL is an error too.
std::wstring widen(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    throw_windows_error(ERROR_INVALID_PARAMETER, "text for a child holds a NUL character");
  }
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw_windows_error(ERROR_ARITHMETIC_OVERFLOW, "text for a child is too long");
  }
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length == 0) throw_last_error("text for a child is not valid UTF-8");
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
  return wide;
}

/// `text` (UTF-16) as UTF-8, for messages: an unpaired surrogate becomes
/// U+FFFD, and a failure gives empty text rather than hiding the real error.
std::string narrow(std::wstring_view text) {
  // Only paths come here, and they are far shorter than INT_MAX.
  const int size = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string utf8(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

/// Appends `arg` so that CommandLineToArgvW and the C runtime read it back
/// unchanged: quoted when it is empty or holds white space or a quote; inside
/// the quotes, backslashes count double only when a quote follows them.
void append_argument(std::wstring& line, std::wstring_view arg) {
  line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    line += c;
    backslashes = 0;
  }
  // The closing quote must not be escaped by the argument's own backslashes.
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
  // The runtime takes the program name up to the next quote, without
  // escapes; a Windows path holds no quote, so plain quotes are enough.
  std::wstring line = L"\"" + program + L"\"";
  for (const std::string& arg : args) append_argument(line, widen(arg));
  return line;
}

/// The name of an entry "NAME=value". The per-drive current directories are
/// kept as entries like "=C:=C:\dir", so the '=' is searched after the first
/// character.
std::wstring_view name_of(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

/// Compares variable names as Windows does: ordinally, without case.
int compare_names(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE);
}

struct EnvironmentStringsFreer {
  void operator()(wchar_t* block) const noexcept { ::FreeEnvironmentStringsW(block); }
};

std::vector<std::wstring> inherited_environment() {
  const std::unique_ptr<wchar_t, EnvironmentStringsFreer> block(::GetEnvironmentStringsW());
  if (!block) throw_last_error("GetEnvironmentStringsW");
  std::vector<std::wstring> entries;
  for (const wchar_t* entry = block.get(); *entry != L'\0'; entry += entries.back().size() + 1) {
    entries.emplace_back(entry);
  }
  return entries;
}

/// A variable name for the child's environment, as UTF-16.
std::wstring variable_name(const std::string& name) {
  std::wstring wide = widen(name);
  if (wide.empty() || wide.find(L'=') != std::wstring::npos) {
    throw_windows_error(ERROR_INVALID_PARAMETER, "invalid environment variable name: " + name);
  }
  return wide;
}

void drop_variable(std::vector<std::wstring>& entries, std::wstring_view name) {
  std::erase_if(entries, [&](const std::wstring& entry) {
    return compare_names(name_of(entry), name) == CSTR_EQUAL;
  });
}

/// The parent's environment less the removals, with the overrides replacing
/// or adding entries, as a block for CREATE_UNICODE_ENVIRONMENT: sorted by
/// name, each entry ending in a NUL, and one more NUL at the end.
std::wstring environment_block(const SpawnOptions& options) {
  std::vector<std::wstring> entries = inherited_environment();
  for (const std::string& name : options.env_removals) drop_variable(entries, variable_name(name));
  for (const auto& [name, value] : options.env_overrides) {
    const std::wstring wide_name = variable_name(name);
    drop_variable(entries, wide_name);
    entries.push_back(wide_name + L'=' + widen(value));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return compare_names(name_of(a), name_of(b)) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';  // an empty block is still two NULs
  block += L'\0';
  return block;
}

struct Pipe {
  Handle read;
  Handle write;
};

/// As large as a Linux pipe, so small payloads never wait for the reader.
constexpr std::size_t kPipeSize = 1 << 16;

/// A pipe with neither end inheritable that holds `size` bytes; the caller
/// makes the child's end inheritable and hands it over through an explicit
/// handle list.
Pipe make_pipe(std::size_t size = kPipeSize) {
  if (size > std::numeric_limits<DWORD>::max()) {
    throw_windows_error(ERROR_INVALID_PARAMETER, "pipe size");
  }
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, static_cast<DWORD>(size))) {
    throw_last_error("CreatePipe");
  }
  return {Handle(read), Handle(write)};
}

void make_inheritable(const Handle& handle) {
  if (!::SetHandleInformation(handle.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    throw_last_error("SetHandleInformation");
  }
}

/// A process attribute list whose one attribute limits inheritance to the
/// child's three standard handles. Without it, CreateProcessW with
/// bInheritHandles hands over every inheritable handle, including the child
/// ends of a pipe that another thread is just setting up for its own child.
class InheritOnly {
 public:
  explicit InheritOnly(std::array<HANDLE, 3> handles) : handles_(handles) {
    SIZE_T size = 0;
    // This first call fails by design: it only reports the size needed.
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      throw_last_error("InitializeProcThreadAttributeList");
    }
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     sizeof handles_, nullptr, nullptr)) {
      const DWORD error = ::GetLastError();
      ::DeleteProcThreadAttributeList(list);
      throw_windows_error(error, "UpdateProcThreadAttribute");
    }
    list_ = list;
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  ~InheritOnly() { ::DeleteProcThreadAttributeList(list_); }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

 private:
  std::array<HANDLE, 3> handles_;  // the list points here until it is deleted
  std::vector<std::byte> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

/// Reads `pipe` to its end into `sink`.
void read_to_end(HANDLE pipe, std::string& sink) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    DWORD count = 0;
    if (!::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) {
      // Every write end is closed (the child has exited): end of file.
      if (::GetLastError() == ERROR_BROKEN_PIPE) return;
      throw_last_error("read from child");
    }
    sink.append(buffer.data(), count);
  }
}

}  // namespace

struct Child::Handles {
  Handle process;
  bool reaped = false;
  std::optional<std::uint64_t> peak_memory;  // once wait() has returned
  Handle in;                                 // our end of the child's standard input
  Handle out;                                // our end of the child's standard output
  Handle err;                                // our end of the child's standard error
};

Child::Child(std::unique_ptr<Handles> handles) noexcept : handles_(std::move(handles)) {}
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child we hold loses its handle here, so it ends as it would if the
    // handle were destroyed, instead of running on.
    Child replaced(std::move(*this));
    handles_ = std::move(other.handles_);
  }
  return *this;
}

Child::~Child() {
  if (!handles_ || handles_->reaped) return;
  // The caller gave up on this child (a write or read failed): end it rather
  // than leave it running.
  ::TerminateProcess(handles_->process.get(), kKilledExitCode);
  ::WaitForSingleObject(handles_->process.get(), INFINITE);
}

Child Child::spawn(const SpawnOptions& options) {
  const std::wstring program = std::filesystem::path(options.program).make_preferred().wstring();
  std::wstring line = command_line(program, options.args);
  std::wstring environment = environment_block(options);
  auto handles = std::make_unique<Handles>();

  Pipe in = make_pipe();
  // Nothing reads the outputs before drain or communicate starts their
  // readers, so a smaller pipe here blocks the child's writes as a host's does.
  Pipe out = make_pipe(options.output_pipe_size != 0 ? options.output_pipe_size : kPipeSize);
  Pipe err = make_pipe();
  // Closed before the child runs, so that its first write fails on every run,
  // however fast the child is.
  if (options.close_output) out.read.close();
  make_inheritable(in.read);
  make_inheritable(out.write);
  make_inheritable(err.write);
  const InheritOnly inherit({in.read.get(), out.write.get(), err.write.get()});

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.read.get();
  startup.StartupInfo.hStdOutput = out.write.get();
  startup.StartupInfo.hStdError = err.write.get();
  startup.lpAttributeList = inherit.get();
  // No CREATE_NO_WINDOW: under Wine a child without a console keeps a second
  // reference to its standard input, so closing it never reaches our writes.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  PROCESS_INFORMATION info{};
  // The program is passed as lpApplicationName, which is never searched for
  // on the PATH; a missing file fails with ERROR_FILE_NOT_FOUND.
  //
  // Wine fails a start now and then with ERROR_INTERNAL_ERROR when many
  // processes start at once on a busy machine: the new process died while
  // it was being set up, before any of the program's code ran, and we got
  // no handle to it. Starting it again is safe, so that is tried a few
  // times before the error is reported.
  constexpr int kStartAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                         environment.data(), nullptr, &startup.StartupInfo, &info)) {
      break;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) {
      throw_windows_error(error, narrow(program));
    }
    ::Sleep(static_cast<DWORD>(20 * attempt));
  }
  handles->process = Handle(info.hProcess);
  ::CloseHandle(info.hThread);
  // The child's ends close when this returns, so that end of file arrives as
  // soon as the child exits.
  handles->in = std::move(in.write);
  handles->out = std::move(out.read);
  handles->err = std::move(err.read);
  return Child(std::move(handles));
}

void Child::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto chunk =
        static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max()));
    DWORD written = 0;
    if (!::WriteFile(handles_->in.get(), bytes.data(), chunk, &written, nullptr)) {
      const DWORD error = ::GetLastError();
      // The reader is gone. Report it as EPIPE, as on every other platform.
      if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) {
        throw std::system_error(std::make_error_code(std::errc::broken_pipe),
                                "write to child's standard input");
      }
      throw_windows_error(error, "write to child's standard input");
    }
    bytes.remove_prefix(written);
  }
}

void Child::close_input() { handles_->in.close(); }

namespace {

struct FlushCall {
  HANDLE pipe;
  BOOL flushed = FALSE;
  DWORD error = ERROR_SUCCESS;
};

DWORD WINAPI flush_pipe(void* parameter) {
  auto* call = static_cast<FlushCall*>(parameter);
  call->flushed = ::FlushFileBuffers(call->pipe);
  call->error = ::GetLastError();
  return 0;
}

/// Whether `process` has exited.
bool has_exited(HANDLE process) {
  const DWORD result = ::WaitForSingleObject(process, 0);
  if (result == WAIT_FAILED) throw_last_error("WaitForSingleObject");
  return result == WAIT_OBJECT_0;
}

DWORD wait_ms(std::chrono::milliseconds limit) {
  // INFINITE is all ones, so the longest finite wait is one less.
  return static_cast<DWORD>(
      std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INFINITE - 1));
}

}  // namespace

bool Child::wait_until_input_read(std::chrono::milliseconds limit) {
  if (handles_->in.get() == nullptr) {
    throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor),
                            "child's standard input is closed");
  }
  // Flushing a pipe waits until its reader has taken every byte written to
  // it, on Windows and under Wine alike; the pipe's own counts cannot tell,
  // since Wine leaves WriteQuotaAvailable at 0. The flush has no time limit,
  // so it runs on a thread of its own that is cancelled at the limit.
  FlushCall call{handles_->in.get()};
  const Handle thread(::CreateThread(nullptr, 0, flush_pipe, &call, 0, nullptr));
  if (thread.get() == nullptr) throw_last_error("CreateThread");
  DWORD waited = ::WaitForSingleObject(thread.get(), wait_ms(limit));
  // The thread uses `call`, so it must be gone before this returns. A cancel
  // that comes before the flush has started finds nothing to cancel, hence
  // the retries.
  while (waited != WAIT_OBJECT_0) {
    ::CancelSynchronousIo(thread.get());
    waited = ::WaitForSingleObject(thread.get(), 1);
  }
  if (call.flushed) return true;
  switch (call.error) {
    case ERROR_OPERATION_ABORTED:  // cancelled at the limit
    case ERROR_BROKEN_PIPE:        // the child closed its input unread
    case ERROR_NO_DATA:
      return false;
    default:
      throw_windows_error(call.error, "flush child's standard input");
  }
}

BlockedWait Child::wait_until_blocked(std::chrono::milliseconds, const std::filesystem::path&) {
  // Windows could tell through its thread wait states and handle tables,
  // which take undocumented calls; the callers fall back on time.
  return BlockedWait::kCannotTell;
}

OutputWait Child::wait_for_output(std::size_t bytes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Exit first, bytes second: an exited child writes nothing more, so a
    // pipe that holds enough is reported full even when the child is gone.
    const bool exited = has_exited(handles_->process.get());
    // No read end when close_output closed it or drain has run.
    if (handles_->out.get() != nullptr) {
      DWORD available = 0;
      // This counts the bytes of a write still blocked on a full pipe too.
      if (!::PeekNamedPipe(handles_->out.get(), nullptr, 0, nullptr, &available, nullptr)) {
        // Every write end closed and nothing left unread.
        if (::GetLastError() != ERROR_BROKEN_PIPE) {
          throw_last_error("PeekNamedPipe on child's standard output");
        }
      }
      if (available >= bytes) return OutputWait::kFull;
    }
    if (exited) return OutputWait::kExited;
    if (std::chrono::steady_clock::now() >= deadline) return OutputWait::kTimedOut;
    ::Sleep(1);
  }
}

CapturedOutput Child::drain() { return communicate({}); }

CapturedOutput Child::communicate(std::string_view input) {
  if (input.empty()) handles_->in.close();
  CapturedOutput captured;
  // Anonymous pipes cannot be waited on together, so the input and standard
  // error get a thread each while this one reads standard output: a child
  // that fills one pipe never stalls while we sit in a read of the other or
  // in a write of its input.
  std::exception_ptr in_failure;
  std::exception_ptr err_failure;
  std::thread in_writer;
  if (handles_->in.get() != nullptr) {
    in_writer = std::thread([this, input, &in_failure] {
      try {
        write_all(input);
        handles_->in.close();
      } catch (...) {
        in_failure = std::current_exception();
        // The readers stop only at end of file; end the child so it comes.
        ::TerminateProcess(handles_->process.get(), kKilledExitCode);
      }
    });
  }
  std::thread err_reader([this, &captured, &err_failure] {
    try {
      read_to_end(handles_->err.get(), captured.err);
    } catch (...) {
      err_failure = std::current_exception();
      ::TerminateProcess(handles_->process.get(), kKilledExitCode);
    }
  });
  std::exception_ptr out_failure;
  try {
    // Standard output has no read end here when close_output closed it.
    if (handles_->out.get() != nullptr) read_to_end(handles_->out.get(), captured.out);
  } catch (...) {
    out_failure = std::current_exception();
    ::TerminateProcess(handles_->process.get(), kKilledExitCode);
  }
  err_reader.join();
  if (in_writer.joinable()) in_writer.join();
  // A failed read ends the child, which breaks the writer's pipe too, so a
  // read failure is the cause whenever there is one.
  for (const std::exception_ptr& failure : {out_failure, err_failure, in_failure}) {
    if (failure) std::rethrow_exception(failure);
  }
  handles_->out.close();
  handles_->err.close();
  return captured;
}

std::int32_t Child::wait() {
  if (::WaitForSingleObject(handles_->process.get(), INFINITE) == WAIT_FAILED) {
    throw_last_error("WaitForSingleObject");
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(handles_->process.get(), &code)) throw_last_error("GetExitCodeProcess");
  handles_->reaped = true;
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (::K32GetProcessMemoryInfo(handles_->process.get(), &counters, sizeof counters) &&
      counters.PeakWorkingSetSize != 0) {
    handles_->peak_memory = counters.PeakWorkingSetSize;
  }
  // Conversion is modulo 2^32 since C++20: an NTSTATUS such as 0xC0000005
  // (access violation) reads as a negative number.
  return static_cast<std::int32_t>(code);
}

std::optional<std::uint64_t> Child::peak_memory_bytes() const noexcept {
  if (!handles_) return std::nullopt;
  return handles_->peak_memory;
}

}  // namespace platform

#include "platform/environment.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {
namespace {

// Writes to a pipe whose reader has gone must fail with EPIPE, which the
// writer reports, instead of ending the whole process.
void ignore_broken_pipes() noexcept { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace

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

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

void kill_current_process() noexcept {
  ::kill(::getpid(), SIGKILL);
  // SIGKILL cannot be caught or ignored; this line is only for the compiler.
  std::abort();
}

void prepare_parent_process() noexcept { ignore_broken_pipes(); }

// POSIX streams carry bytes unchanged already.
void prepare_standard_streams() noexcept { ignore_broken_pipes(); }

}  // namespace platform

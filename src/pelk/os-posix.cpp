#include "pelk/os.h"

#include <signal.h>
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

}  // namespace pelk::os

#include "pelk/output.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "pelk/json_text.h"
#include "pelk/stop_point.h"

namespace pelk {
namespace {

[[noreturn]] void fail(const char* what) {
  // stdio leaves the reason in errno; fall back to EIO when it did not.
  const int error = errno != 0 ? errno : EIO;
  throw std::system_error(error, std::generic_category(), what);
}

void put(std::string_view text) noexcept { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

void write_standard_output(std::string_view bytes) {
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
    fail("cannot write standard output");
  }
  // What a pipe's buffer could not hold is out already, the rest is not.
  stop_point("after-write-before-flush");
  if (std::fflush(stdout) != 0) fail("cannot flush standard output");
}

void report(std::string_view command, std::string_view text) noexcept {
  // Piece by piece, so that reporting needs no allocation: it also runs for
  // std::bad_alloc.
  put("pelk ");
  put(command);
  put(": ");
  put(text);
  put("\n");
  std::fflush(stderr);
}

std::string quote_value(std::string_view text) {
  // A value can come from outside (a session id of megabytes, say); a line
  // that names it must stay readable.
  constexpr std::size_t kShown = 256;
  const std::string quoted = json_string(text.substr(0, kShown));
  if (text.size() <= kShown) return quoted;
  return quoted + " (the first " + std::to_string(kShown) + " of " + std::to_string(text.size()) +
         " bytes)";
}

}  // namespace pelk

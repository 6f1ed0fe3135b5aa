#include "pelk/streams.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "pelk/stop_point.h"

namespace pelk {
namespace {

[[noreturn]] void fail(const char* what) {
  // stdio leaves the reason in errno; fall back to EIO when it did not.
  const int error = errno != 0 ? errno : EIO;
  throw std::system_error(error, std::generic_category(), what);
}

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

}  // namespace pelk

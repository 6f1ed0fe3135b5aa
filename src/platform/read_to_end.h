// Reading a file or a pipe to its end, shared by files-posix.cpp and
// files-win32.cpp, each of which supplies its one read.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

/// Reads to the end through `read_some(into, room)`, which reads at most
/// `room` bytes and returns how many (0 at the end), or a negative count
/// when the read fails, leaving the reason where its platform keeps it.
/// The first read goes to the stack, so that a small file (the usual case)
/// costs one allocation of its own size and no fresh page; what does not
/// fit grows in `bytes`. Returns false when a read failed.
template <typename ReadSome>
bool read_to_end(ReadSome read_some, std::string& bytes) {
  char first[4096];
  std::size_t used = 0;
  while (used < sizeof first) {
    const auto got = read_some(first + used, sizeof first - used);
    if (got < 0) return false;
    if (got == 0) {
      bytes.assign(first, used);
      return true;
    }
    used += static_cast<std::size_t>(got);
  }
  bytes.assign(first, used);
  for (;;) {
    if (used == bytes.size()) bytes.resize(2 * used);
    const auto got = read_some(bytes.data() + used, bytes.size() - used);
    if (got < 0) return false;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  bytes.resize(used);
  return true;
}

}  // namespace platform

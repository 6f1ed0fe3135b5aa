// Writes OUT_BYTES to standard output and ERR_BYTES to standard error, in
// alternating 64 KiB chunks, so a reader must drain both pipes together.
//
//   flood OUT_BYTES ERR_BYTES
//
// Status 2 is a usage error and 3 a failed write.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace {

constexpr int kUsage = 2;
constexpr int kWriteFailed = 3;

bool parse_count(std::string_view text, std::uint64_t& count) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  return error == std::errc() && end == text.data() + text.size();
}

/// Writes up to one chunk of the `left` bytes to `fd`; false when it fails.
bool write_chunk(int fd, std::uint64_t& left, const std::array<char, 65536>& chunk) {
  if (left == 0) return true;
  const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
  const ssize_t written = ::write(fd, chunk.data(), size);
  if (written < 0) return errno == EINTR;
  left -= static_cast<std::uint64_t>(written);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t out_left = 0;
  std::uint64_t err_left = 0;
  if (argc != 3 || !parse_count(argv[1], out_left) || !parse_count(argv[2], err_left)) {
    return kUsage;
  }
  std::array<char, 65536> chunk;
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
  while (out_left > 0 || err_left > 0) {
    if (!write_chunk(STDOUT_FILENO, out_left, chunk) ||
        !write_chunk(STDERR_FILENO, err_left, chunk)) {
      return kWriteFailed;
    }
  }
  return 0;
}

// The bytes that test_child's `flood` writes, shared with the test that checks
// them, so that a lost, doubled or reordered chunk shows as a wrong byte.
#pragma once

#include <cstddef>
#include <string>

namespace unit_test {

/// `in` is what a test writes to the child, so that an input echoed into
/// the output cannot pass for the flood there.
enum class FloodStream { out = 1, err = 2, in = 3 };

/// Byte `index` of the flood on `stream`. 251 is prime, so the pattern does
/// not line up with any power-of-two chunk or pipe buffer size.
inline char flood_byte(std::size_t index, FloodStream stream) {
  return static_cast<char>((index * 7 + static_cast<std::size_t>(stream) * 101) % 251);
}

/// The first `size` bytes of the flood on `stream`.
inline std::string flood_bytes(std::size_t size, FloodStream stream) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = flood_byte(i, stream);
  return bytes;
}

}  // namespace unit_test

// Standard output as a byte stream whose failures are reported (standard
// input is read by platform::read_standard_input).
#pragma once

#include <string_view>

namespace pelk {

/// Writes all of `bytes` to standard output and flushes it. Throws
/// std::system_error when either fails (a closed pipe gives broken_pipe), so
/// the caller knows whether the host can have seen the bytes.
void write_standard_output(std::string_view bytes);

}  // namespace pelk

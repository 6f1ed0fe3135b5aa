// Standard input and output as byte streams whose failures are reported.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

/// Reads standard input to its end, bytes unchanged. Throws
/// std::system_error when reading fails.
std::string read_standard_input();

/// Writes all of `bytes` to standard output and flushes it. Throws
/// std::system_error when either fails (a closed pipe gives broken_pipe), so
/// the caller knows whether the host can have seen the bytes.
void write_standard_output(std::string_view bytes);

}  // namespace pelk

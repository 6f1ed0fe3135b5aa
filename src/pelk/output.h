// What pelk writes: the reply to the host on standard output, and one line
// on standard error for a person when something went wrong. Error texts
// name the failing path or value, never a message body. (Standard input is
// read by platform::read_standard_input.)
#pragma once

#include <string>
#include <string_view>

namespace pelk {

/// Writes all of `bytes` to standard output and flushes it. Throws
/// std::system_error when either fails (a closed pipe gives broken_pipe), so
/// the caller knows whether the host can have seen the bytes.
void write_standard_output(std::string_view bytes);

/// Writes "pelk <command>: <text>" and a line feed to standard error.
/// Never throws; a failure to write is ignored, as nobody is left to tell.
void report(std::string_view command, std::string_view text) noexcept;

/// `text` as a JSON string literal, so that control characters and invalid
/// UTF-8 in a reported value stay visible and cannot garble the terminal.
/// A value longer than 256 bytes is cut there, with a note of its size.
std::string quote_value(std::string_view text);

}  // namespace pelk

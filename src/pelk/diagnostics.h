// How pelk tells a person what went wrong: one line on standard error.
// Error texts name the failing path or value, never a message body.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

/// Writes "pelk <command>: <text>" and a line feed to standard error.
/// Never throws; a failure to write is ignored, as nobody is left to tell.
void report(std::string_view command, std::string_view text) noexcept;

/// `text` as a JSON string literal, so that control characters and invalid
/// UTF-8 in a reported value stay visible and cannot garble the terminal.
/// A value longer than 256 bytes is cut there, with a note of its size.
std::string quote_value(std::string_view text);

}  // namespace pelk

// Texts that the faulty tool prints and the self-test expects back in the
// suite's failure messages.
#pragma once

#include <string_view>

namespace faulty {

/// The environment variable that picks the fault; the suite passes it on,
/// since each child inherits the test process's environment.
inline constexpr const char* kFaultVariable = "PELK_FAULT";

/// Printed instead of the reply by "reply-without-pelk-messages".
inline constexpr std::string_view kReplyWithoutPelkMessages =
    R"({"hookSpecificOutput":{"additionalContext":"<messages>Hello from integration test</messages>"}})";

/// Printed instead of the reply by "reply-without-body".
inline constexpr std::string_view kReplyWithoutBody =
    R"({"hookSpecificOutput":{"additionalContext":"<pelk_messages></pelk_messages>"}})";

/// Printed instead of the reply by "reply-without-hook-output".
inline constexpr std::string_view kReplyWithoutHookOutput =
    "<pelk_messages>Hello from integration test</pelk_messages>";

/// Printed by "invalid-utf8-output" with nothing pending: an overlong
/// slash, ASCII, and an encoded surrogate.
inline constexpr std::string_view kInvalidUtf8Output = "\xC0\xAFok\xED\xA0\x80";
inline constexpr std::string_view kInvalidUtf8OutputDecoded =
    "\xEF\xBF\xBD\xEF\xBF\xBDok\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";

/// Written to standard error by "stderr-only", in place of any output, as a
/// hook that meets an error and fails open does. No line feed: standard
/// error is in text mode on Windows, where it would gain a carriage return.
inline constexpr std::string_view kSpoolError =
    "pelk hook-check: cannot open the spool: disk I/O error";

/// Written to standard error by "deliver-fails".
inline constexpr std::string_view kDeliverError = "deliver refused: \xFF\xFE";
inline constexpr std::string_view kDeliverErrorDecoded =
    "deliver refused: \xEF\xBF\xBD\xEF\xBF\xBD";

/// Printed by "white-space-only" with nothing pending: ASCII white space,
/// NO-BREAK SPACE and IDEOGRAPHIC SPACE.
inline constexpr std::string_view kWhiteSpaceOnly = " \t\r\n\xC2\xA0\xE3\x80\x80\n";

/// How much "flood" writes to each output before it reads its input.
inline constexpr std::size_t kFloodBytes = 8u << 20;

}  // namespace faulty

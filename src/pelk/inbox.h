// The inbox: an agent's directory of single-file messages, the other way to
// queue a message besides the spool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "pelk/message.h"
#include "pelk/names.h"

namespace pelk {

/// The longest body a message can have: SQLite's longest text, by default,
/// which is the most a spool row holds and so the most that deliver takes.
inline constexpr std::uint64_t kMaxBodyBytes = 1'000'000'000;

/// The largest inbox file read: the longest body after the longest header
/// line ("__REPLY_TO__:", a sender name, CR LF). A file larger than that
/// holds no message that could be delivered.
inline constexpr std::uint64_t kMaxMessageFileBytes =
    std::string_view("__REPLY_TO__:").size() + kMaxNameBytes + 2 + kMaxBodyBytes;

/// Whether `name`, an entry's file name, marks a message file: its
/// extension, the text after the last dot, is exactly "msg". A name that is
/// nothing but a dot and "msg" has no extension.
bool is_message_file_name(const std::filesystem::path& name);

/// The message files of `inbox`, sorted by name, which for the timestamped
/// names writers use is the order of arrival. A missing inbox holds none.
/// Throws std::filesystem::filesystem_error when the listing fails.
std::vector<std::filesystem::path> list_message_files(const std::filesystem::path& inbox);

/// Parses a message file's content: the header line "__REPLY_TO__:<sender>",
/// then, after the first line feed, the body to the end, bytes unchanged.
/// Nothing when the header is missing.
std::optional<Message> parse_message_file(std::string_view content);

}  // namespace pelk

// The inbox: an agent's directory of single-file messages, the other way to
// queue a message besides the spool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelk/message.h"
#include "pelk/names.h"
#include "platform/files.h"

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

/// Whether `content`, an inbox file's, may still become a message: it is a
/// proper start of the header prefix, as an empty file is. A writer that
/// creates the file and then writes it leaves it so for a moment.
bool header_may_follow(std::string_view content) noexcept;

/// An inbox file whose last write is this old is whole: its writer is done.
/// Writers seen writing a file in place pause between their writes: a
/// create and then the write, up to 10 ms apart; a file written in two
/// pieces 0.1 s apart. The rule leaves room for such a writer that the
/// machine's load slows, and costs a check that finds a message written
/// a moment ago no more than this wait.
inline constexpr std::chrono::milliseconds kInboxQuiet{300};

/// The longest a check waits for fresh inbox files to become whole; what
/// is still being written then waits for a later check.
inline constexpr std::chrono::milliseconds kMostInboxWait{1000};

/// A file that can still become a message (header_may_follow) is moved out
/// of the inbox only once its last write is this old: its writer is gone.
inline constexpr std::chrono::seconds kHeaderlessAfter{5};

/// The files of `files` (from list_message_files) that are whole, with the
/// stamp they had: each was left untouched for kInboxQuiet, by its last
/// write time or, for a time that lies ahead of the clock, as watched from
/// here. Waits for that as long as any file written a moment ago needs, up
/// to kMostInboxWait; files still changing then, and files gone, are left
/// out. Any program may write into an inbox, and not every one renames a
/// finished file into place. Meant to run before the drain takes its lock,
/// so that the wait holds up no other check and no deliver.
std::map<std::filesystem::path, platform::FileStamp> whole_inbox_files(
    const std::vector<std::filesystem::path>& files);

/// What tells one version of an inbox file from another under the same
/// name: its identity, size and last write time, as text.
std::string inbox_file_version(const platform::FileStamp& stamp);

/// The key under which the spool records an inbox file shown: its name's
/// native bytes in hex, which keeps any name, UTF-8 or not.
std::string inbox_file_key(const std::filesystem::path& file);

/// Parses a message file's content: the header line "__REPLY_TO__:<sender>",
/// then, after the first line feed, the body to the end, bytes unchanged.
/// Nothing when the header is missing.
std::optional<Message> parse_message_file(std::string_view content);

}  // namespace pelk

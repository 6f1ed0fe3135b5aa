// The rules for agent ids and sender ids: every such name from outside (the
// command line, the session cache, a listing of pelkery) is checked here
// before it goes into a path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

/// What most file systems allow for one name; a longer one would fail later,
/// on some platforms only.
inline constexpr std::size_t kMaxNameBytes = 255;

/// Whether `name`, an agent id or a sender id, names an entry directly
/// inside a directory on every platform. It is refused when it is empty or
/// longer than 255 bytes; holds a control character (U+0000 to U+001F) or
/// any of / \ : < > " | ? *; ends in a dot or a space ("." and ".." too);
/// is not UTF-8; or is a Windows device name (CON, PRN, AUX, NUL, COM0 to
/// COM9, LPT0 to LPT9) in any letter case, with or without an extension.
bool is_plain_name(std::string_view name) noexcept;

/// Whether `name` can name an agent directory: a plain name that does not
/// start with a dot, since dot names in pelkery are pelk's own files (the
/// session cache and its temporaries).
bool is_agent_name(std::string_view name) noexcept;

/// The file name of `entry`, an entry of pelkery, when it can name an
/// agent; nothing when it cannot, or has no UTF-8 form.
std::optional<std::string> agent_name_of(const std::filesystem::path& entry);

/// The longest name pelk derives from another. Writing a file whole puts it
/// first under a temporary name of up to 40 bytes more (see
/// platform::replace_file), and that name must fit as well.
inline constexpr std::size_t kMaxDerivedNameBytes = kMaxNameBytes - 40;

/// The file name `prefix`, `base`, `suffix`, for a name that pelk derives
/// from one it did not choose (an inbox file's stem, say). Where that is
/// longer than `max_bytes` (in UTF-16 units on Windows), `base` is cut and
/// ends in "~" and a hash of all of it, so that two long bases still give
/// two names. A cut never splits a UTF-8 sequence or a surrogate pair.
/// `prefix` and `suffix` are ASCII, and short enough to leave room.
std::filesystem::path derived_name(std::string_view prefix, const std::filesystem::path& base,
                                   std::string_view suffix,
                                   std::size_t max_bytes = kMaxDerivedNameBytes);

}  // namespace pelk

// Where pelk keeps its state, and the names of the files in it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

/// The data home: QOR_HOME when set and not empty, else HOME joined with
/// ".qor", else USERPROFILE joined with ".qor". Throws std::runtime_error
/// when none of the three is set.
std::filesystem::path data_home();

/// The directory beside the data home's other files that holds one
/// directory per agent, and the session cache.
std::filesystem::path pelkery_dir(const std::filesystem::path& data_home);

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

/// The UTF-8 text `text` as a path.
std::filesystem::path path_from_utf8(std::string_view text);

/// One agent's directory and the files pelk uses in it.
struct AgentDir {
  std::filesystem::path path;

  std::filesystem::path inbox() const { return path / "inbox"; }
  /// Inbox files without a header, moved out of the inbox so that no check
  /// reads them again; they stay for a person to look at.
  std::filesystem::path unreadable_inbox() const { return path / "inbox-unreadable"; }
  std::filesystem::path spool() const { return path / "spool.db"; }
  /// Whole bodies of messages too long for one reply (save_long_message in commands.cpp).
  std::filesystem::path long_messages() const { return path / "long-messages"; }
  /// Present while the agent waits for input (set at Stop, cleared on work).
  std::filesystem::path idle_ready() const { return path / ".idle-ready"; }
  /// Present while messages may be waiting for the agent.
  std::filesystem::path has_messages() const { return path / ".has-messages"; }
  /// The state of the spool when it last had nothing pending (quiet_spool.h).
  std::filesystem::path quiet_spool() const { return path / ".quiet-spool"; }
};

/// Sentinels are empty marker files whose presence alone carries the
/// meaning. Creates an empty file at `path` unless something already exists
/// there, which then stays as it is. Throws std::filesystem::filesystem_error.
void raise_sentinel(const std::filesystem::path& path);

/// Removes whatever is at `path`, a directory with its contents included; a
/// missing entry is no error. Throws std::filesystem::filesystem_error.
void clear_sentinel(const std::filesystem::path& path);

/// The directory of agent `agent_id` in `pelkery`, or nothing when the id is
/// not an agent name or the joined path is not directly inside `pelkery`.
/// Every agent id from outside (command line, session cache, a listing) goes
/// through here before it is used as a path.
std::optional<AgentDir> agent_dir(const std::filesystem::path& pelkery, std::string_view agent_id);

}  // namespace pelk

// Where pelk keeps its state, and the names of the files in it.
#pragma once

#include <filesystem>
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

/// Whether `name` names an entry directly inside a directory: not empty, no
/// '/' or '\\', not "." or "..", no NUL.
bool is_plain_name(std::string_view name) noexcept;

/// Whether `name` can name an agent directory: a plain name that does not
/// start with a dot, since dot names in pelkery are pelk's own files (the
/// session cache and its temporaries).
bool is_agent_name(std::string_view name) noexcept;

/// The UTF-8 text `text` as a path.
std::filesystem::path path_from_utf8(std::string_view text);

/// One agent's directory and the files pelk uses in it.
struct AgentDir {
  std::filesystem::path path;

  std::filesystem::path inbox() const { return path / "inbox"; }
  std::filesystem::path spool() const { return path / "spool.db"; }
  /// Whole bodies of messages too long for one reply (long_messages.h).
  std::filesystem::path long_messages() const { return path / "long-messages"; }
  /// Present while the agent waits for input (set at Stop, cleared on work).
  std::filesystem::path idle_ready() const { return path / ".idle-ready"; }
  /// Present while messages may be waiting for the agent.
  std::filesystem::path has_messages() const { return path / ".has-messages"; }
};

}  // namespace pelk

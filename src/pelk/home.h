// Where pelk keeps its state: the data home, and the files in an agent's
// directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// An agent's directory is named by its id, so whoever finds one checks the
// name rules too.
#include "pelk/names.h"

namespace pelk {

/// The data home: QOR_HOME when set and not empty, else HOME joined with
/// ".qor", else USERPROFILE joined with ".qor". Throws std::runtime_error
/// when none of the three is set.
std::filesystem::path data_home();

/// The directory beside the data home's other files that holds one
/// directory per agent, and the session cache.
std::filesystem::path pelkery_dir(const std::filesystem::path& data_home);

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
  /// Whole bodies of messages too long for one reply (save_long_message in drain.cpp).
  std::filesystem::path long_messages() const { return path / "long-messages"; }
  /// Present while the agent waits for input (set at Stop, cleared on work).
  std::filesystem::path idle_ready() const { return path / ".idle-ready"; }
  /// Present while messages may be waiting for the agent.
  std::filesystem::path has_messages() const { return path / ".has-messages"; }
  /// The state of the spool when it last had nothing pending (may_have_pending in spool.h).
  std::filesystem::path quiet_spool() const { return path / ".quiet-spool"; }
};

/// The directory of agent `agent_id` in `pelkery`, or nothing when the id is
/// not an agent name or the joined path is not directly inside `pelkery`.
/// Every agent id from outside (command line, session cache, a listing) goes
/// through here before it is used as a path.
std::optional<AgentDir> agent_dir(const std::filesystem::path& pelkery, std::string_view agent_id);

}  // namespace pelk

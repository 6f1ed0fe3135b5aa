// Finding the agent of a host session.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelk/home.h"

namespace pelk {

/// What a lookup found: the agent, or, when there is none, the identities
/// that might have been meant.
struct Lookup {
  std::optional<AgentDir> agent;
  /// The first few info.json files that name no session at all (unreadable,
  /// not JSON, or no string session_id), as quoted paths; the agent that was
  /// meant may be among them. Collected only when no agent is found.
  std::vector<std::string> unusable;
  std::size_t unusable_count = 0;  ///< all of them, named or not
};

/// Finds the agent whose info.json names host session `session_id`, among
/// the agent directories in `pelkery`. The session cache answers first; a
/// hit counts only when that agent's info.json confirms it. Otherwise every
/// agent directory is listed, and only the info.json files that changed
/// since the cache was written are read. A lookup that had to read an
/// identity writes the cache again, so that the next one reads none; a
/// session that is no agent's writes nothing else, and nothing at all once
/// the cache knows every identity. That is an expected answer, not an
/// error: most sessions of a host with the hooks installed are not agents.
/// Entries of pelkery that are not directories are no agents. Throws
/// std::runtime_error saying that no agent has registered yet when
/// `pelkery` does not exist, and std::filesystem::filesystem_error when it
/// cannot be listed.
Lookup find_agent(const std::filesystem::path& pelkery, const std::string& session_id);

/// "; no session is named by ..." for the unusable identities of `lookup`,
/// or nothing when there are none.
std::string unusable_identities(const Lookup& lookup);

/// The session id that `info_json`, the text of an info.json, names; nothing
/// when it is not a JSON object with a string member "session_id".
std::optional<std::string> session_id_in(std::string_view info_json);

}  // namespace pelk

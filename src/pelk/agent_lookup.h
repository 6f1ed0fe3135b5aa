// Finding the agent of a host session.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pelk/home.h"

namespace pelk {

/// Finds the agent whose info.json names host session `session_id`, among
/// the agent directories in `pelkery`. The session cache answers first; a
/// hit counts only when that agent's info.json confirms it. Otherwise every
/// agent directory is read, and the answer is recorded in the cache. Throws
/// std::runtime_error naming the session id when no agent has it.
AgentDir find_agent(const std::filesystem::path& pelkery, const std::string& session_id);

/// The session id that `info_json`, the text of an info.json, names; nothing
/// when it is not a JSON object with a string member "session_id".
std::optional<std::string> session_id_in(std::string_view info_json);

}  // namespace pelk

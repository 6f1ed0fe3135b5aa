#include "pelk/home.h"

#include <stdexcept>

#include "platform/environment.h"

namespace pelk {

std::filesystem::path data_home() {
  if (auto home = platform::environment_path("QOR_HOME")) return *home;
  if (auto home = platform::environment_path("HOME")) return *home / ".qor";
  if (auto home = platform::environment_path("USERPROFILE")) return *home / ".qor";
  throw std::runtime_error("cannot find the data home: none of QOR_HOME, HOME, USERPROFILE is set");
}

std::filesystem::path pelkery_dir(const std::filesystem::path& data_home) {
  return data_home / "pelkery";
}

std::optional<AgentDir> agent_dir(const std::filesystem::path& pelkery, std::string_view agent_id) {
  if (!is_agent_name(agent_id)) return std::nullopt;
  AgentDir agent{.path = pelkery / path_from_utf8(agent_id)};
  // The name rules should already keep the join inside pelkery; this says so
  // for whatever a platform's path rules hold that they do not.
  if (agent.path.parent_path() != pelkery) return std::nullopt;
  return agent;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace pelk

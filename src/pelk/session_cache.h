// The session cache: which agent a host session belongs to, so that a hook
// run need not read every agent's info.json.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace pelk {

/// The cache file `.session-cache` in the pelkery directory: a compact JSON
/// object mapping each host session id to its agent id, such as
/// {"test-session-cache-006":"cache-agent"}. It is only a hint; every hit is
/// checked against the agent's info.json before use.
class SessionCache {
 public:
  /// The cache of `pelkery`. A missing, unreadable or malformed file reads
  /// as an empty cache, which the next save replaces.
  explicit SessionCache(std::filesystem::path pelkery);

  /// The agent id recorded for `session_id`, if any. Until something needs
  /// the whole map, this parses the file for the one entry only.
  std::optional<std::string> agent_of(const std::string& session_id);

  /// Records the pair in memory; returns whether that changed anything.
  /// Both texts must be valid UTF-8.
  bool record(const std::string& session_id, const std::string& agent_id);

  /// Writes the cache, leaving out agents whose directories are gone. The
  /// file is replaced atomically, so a concurrent reader sees the old or the
  /// new cache, never a part. Throws std::filesystem::filesystem_error.
  void save();

 private:
  std::filesystem::path file() const { return pelkery_ / ".session-cache"; }
  nlohmann::json& map();
  void forget_vanished_agents();

  std::filesystem::path pelkery_;
  std::optional<nlohmann::json> map_;  ///< the file parsed whole, once something needs it
};

}  // namespace pelk

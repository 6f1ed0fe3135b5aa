#include "pelk/agent_lookup.h"

#include <stdexcept>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelk/output.h"
#include "pelk/session_cache.h"
#include "platform/files.h"
#include "platform/text.h"

namespace pelk {
namespace fs = std::filesystem;
namespace {

/// The session id that the agent in `dir` names. An unreadable or invalid
/// info.json names nothing: a half-created agent must not stop the lookup.
std::optional<std::string> identity_of(const fs::path& dir) {
  try {
    return session_id_in(platform::read_file(dir / "info.json"));
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

struct ScanResult {
  std::optional<std::string> found;
  Lookup unusable;                 ///< its agent unset; filled while nothing is found
  std::vector<std::string> lines;  ///< every agent's cache entry, as the cache should hold it
};

/// Lists every agent directory and takes each one's session from the cache
/// while its info.json is unchanged, reading only the rest. When several
/// claim the session, the least name wins, so that repeated runs agree. The
/// identities that name no session are noted on the way, for the diagnostic
/// of a failed lookup: a second pass would double the cost of the most
/// frequent call. With `lines`, it also writes every agent's entry, as the
/// cache should hold it; a session that is no agent's needs none, and it is
/// the most frequent call. An agent with no info.json gets no entry, and is
/// looked at again by the next scan.
ScanResult scan(const fs::path& pelkery, const std::string& session_id, SessionCache& cache,
                bool lines) {
  constexpr std::size_t kNamed = 3;
  const std::string wanted = session_field(session_id);
  std::error_code error;
  fs::directory_iterator entry(pelkery, error);
  ScanResult result;
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    const auto name = agent_name_of(entry->path());
    if (!name) continue;
    const fs::path info = entry->path() / "info.json";
    // Stamped before any read: a write in between leaves a stamp older than
    // the file, which the next scan reads again.
    const auto stamp = platform::file_stamp(info);
    std::optional<std::string_view> field;
    std::string read;
    if (stamp) field = cache.trusted_session(*name, *stamp);
    if (!field) field = read = session_field(identity_of(entry->path()));
    if (lines && stamp) result.lines.push_back(line(*name, *field, *stamp));
    if (*field == wanted) {
      if (!result.found || *name < *result.found) result.found = name;
    } else if (*field == "null" && !result.found) {
      Lookup& unusable = result.unusable;
      if (++unusable.unusable_count <= kNamed) {
        unusable.unusable.push_back(quote_value(platform::to_utf8(info)));
      }
    }
  }
  if (error) throw fs::filesystem_error("cannot list the agent directories", pelkery, error);
  return result;
}

/// The cached agent of `session_id`, when its info.json still names it. An
/// entry whose name leaves pelkery (a tampered cache) counts as a miss, and
/// the scan's answer then replaces it.
std::optional<AgentDir> confirmed(const fs::path& pelkery,
                                  const std::optional<std::string>& agent_id,
                                  const std::string& session_id) {
  if (!agent_id) return std::nullopt;
  auto agent = agent_dir(pelkery, *agent_id);
  if (!agent || identity_of(agent->path) != session_id) return std::nullopt;
  return agent;
}

/// Writes the scan's entries when they differ from the file, so that the
/// next lookup of any session reads no identity that has not changed since.
void remember(SessionCache& cache, std::vector<std::string> lines) {
  if (cache.malformed()) {
    report("session cache", "replacing malformed " + quote_value(platform::to_utf8(cache.file())));
  }
  try {
    cache.save(std::move(lines));
  } catch (const std::exception& e) {
    // The lookup itself succeeded; the next run just reads again.
    report("session cache", e.what());
  }
}

}  // namespace

Lookup find_agent(const fs::path& pelkery, const std::string& session_id) {
  SessionCache cache(pelkery);
  if (auto agent = confirmed(pelkery, cache.agent_of(session_id), session_id)) {
    return {.agent = std::move(agent), .unusable = {}, .unusable_count = 0};
  }
  ScanResult result = scan(pelkery, session_id, cache, false);
  // A session that is no agent's writes nothing: it is the host's most
  // frequent call, and it leaves the data home as it found it.
  if (!result.found) return std::move(result.unusable);
  // A name from the listing is a name in pelkery already; agent_dir() checks
  // it as it checks every other.
  auto agent = agent_dir(pelkery, *result.found);
  if (!agent) throw std::runtime_error("not a valid agent id: " + quote_value(*result.found));
  // Once per agent and session: a second listing for the cache's entries.
  remember(cache, scan(pelkery, session_id, cache, true).lines);
  return {.agent = std::move(agent), .unusable = {}, .unusable_count = 0};
}

std::string unusable_identities(const Lookup& lookup) {
  if (lookup.unusable_count == 0) return {};
  std::string text = "; no session is named by ";
  for (std::size_t i = 0; i < lookup.unusable.size(); ++i) {
    text += (i == 0 ? "" : ", ") + lookup.unusable[i];
  }
  if (lookup.unusable_count > lookup.unusable.size()) {
    text += " and " + std::to_string(lookup.unusable_count - lookup.unusable.size()) + " more";
  }
  return text;
}

std::optional<std::string> session_id_in(std::string_view info_json) {
  const auto json = nlohmann::json::parse(info_json, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto session = json.find("session_id");
  if (session == json.end() || !session->is_string()) return std::nullopt;
  return session->get<std::string>();
}

}  // namespace pelk

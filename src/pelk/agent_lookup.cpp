#include "pelk/agent_lookup.h"

#include <stdexcept>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelk/diagnostics.h"
#include "pelk/session_cache.h"
#include "platform/files.h"
#include "platform/text.h"

namespace pelk {
namespace fs = std::filesystem;
namespace {

/// Whether every JSON writer we know emits `text` unchanged inside a string,
/// so that a file that does not contain it verbatim cannot name it. Quotes,
/// backslashes, controls and non-ASCII may come out escaped, and some writers
/// escape '/' too.
bool written_verbatim(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\' || c == '/') return false;
  }
  return true;
}

/// Whether the agent in `dir` names `session_id`. An unreadable or invalid
/// info.json names nothing: a half-created agent must not stop the lookup.
bool names_session(const fs::path& dir, const std::string& session_id, bool verbatim) {
  std::string text;
  try {
    text = platform::read_file(dir / "info.json");
  } catch (const fs::filesystem_error&) {
    return false;
  }
  // With 10,000 agents, the substring search spares nearly every JSON parse.
  if (verbatim && text.find(session_id) == std::string::npos) return false;
  return session_id_in(text) == session_id;
}

/// The entry's name when it can name an agent.
std::optional<std::string> agent_name(const fs::directory_entry& entry) {
  try {
    std::string name = platform::to_utf8(entry.path().filename());
    if (!is_agent_name(name)) return std::nullopt;
    return name;
  } catch (const std::system_error&) {
    return std::nullopt;  // a name that has no UTF-8 form cannot be recorded
  }
}

/// Reads every agent directory. When several claim the session, the least
/// name wins, so that repeated runs agree.
std::optional<std::string> scan(const fs::path& pelkery, const std::string& session_id) {
  std::error_code error;
  fs::directory_iterator entry(pelkery, error);
  const bool verbatim = written_verbatim(session_id);
  std::optional<std::string> found;
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    const auto name = agent_name(*entry);
    if (!name || (found && *name >= *found)) continue;
    if (names_session(entry->path(), session_id, verbatim)) found = name;
  }
  if (error) throw fs::filesystem_error("cannot list the agent directories", pelkery, error);
  return found;
}

/// The cached agent of `session_id`, when its info.json still names it. An
/// entry whose name leaves pelkery (a tampered cache) counts as a miss, and
/// the scan's answer then replaces it.
std::optional<AgentDir> confirmed(const fs::path& pelkery,
                                  const std::optional<std::string>& agent_id,
                                  const std::string& session_id) {
  if (!agent_id) return std::nullopt;
  auto agent = agent_dir(pelkery, *agent_id);
  if (!agent || !names_session(agent->path, session_id, false)) return std::nullopt;
  return agent;
}

/// For the error of a failed lookup: the agents whose info.json names no
/// session at all (unreadable, not JSON, or no string session_id), since the
/// agent that was meant may be among them. Empty when there are none.
std::string unusable_identities(const fs::path& pelkery) {
  constexpr std::size_t kNamed = 3;
  std::vector<std::string> named;
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator entry(pelkery, error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    if (!agent_name(*entry)) continue;
    const fs::path info = entry->path() / "info.json";
    std::string text;
    try {
      text = platform::read_file(info);
    } catch (const fs::filesystem_error&) {
      // Unreadable counts as naming nothing, as in the scan.
    }
    if (session_id_in(text)) continue;
    if (++count <= kNamed) named.push_back(quote_value(platform::to_utf8(info)));
  }
  if (count == 0) return {};
  std::string text = "; no session is named by ";
  for (std::size_t i = 0; i < named.size(); ++i) text += (i == 0 ? "" : ", ") + named[i];
  if (count > named.size()) text += " and " + std::to_string(count - named.size()) + " more";
  return text;
}

void remember(SessionCache& cache, const std::string& session_id, const std::string& agent_id) {
  // The cache is JSON, which holds only UTF-8; an id from PELK_SESSION_ID
  // that is not would never match again, so it is simply not cached.
  if (platform::find_invalid_utf8(session_id)) return;
  if (!cache.record(session_id, agent_id)) return;
  try {
    cache.save();
  } catch (const std::exception& e) {
    // The lookup itself succeeded; the next run just scans again.
    report("session cache", e.what());
  }
}

}  // namespace

AgentDir find_agent(const fs::path& pelkery, const std::string& session_id) {
  SessionCache cache(pelkery);
  if (auto agent = confirmed(pelkery, cache.agent_of(session_id), session_id)) return *agent;
  const auto found = scan(pelkery, session_id);
  if (!found) {
    throw std::runtime_error("no agent in " + quote_value(platform::to_utf8(pelkery)) +
                             " has host session id " + quote_value(session_id) +
                             unusable_identities(pelkery));
  }
  // A name from the listing is a name in pelkery already; agent_dir() checks
  // it as it checks every other.
  auto agent = agent_dir(pelkery, *found);
  if (!agent) throw std::runtime_error("not a valid agent id: " + quote_value(*found));
  remember(cache, session_id, *found);
  return *agent;
}

std::optional<std::string> session_id_in(std::string_view info_json) {
  const auto json = nlohmann::json::parse(info_json, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto member = json.find("session_id");
  if (member == json.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace pelk

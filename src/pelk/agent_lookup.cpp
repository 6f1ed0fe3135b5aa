#include "pelk/agent_lookup.h"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "pelk/json_reader.h"
#include "pelk/output.h"
#include "pelk/session_cache.h"
#include "platform/files.h"
#include "platform/text.h"

namespace pelk {
namespace fs = std::filesystem;
namespace {

/// The session id that the agent in `dir` names. An unreadable or invalid
/// info.json names nothing: a half-created agent must not stop the lookup.
/// Nor does one that is no regular file (a FIFO would stop the open until a
/// writer came), or one far larger than any identity.
std::optional<std::string> identity_of(const fs::path& dir) {
  constexpr std::uint64_t kMaxIdentityBytes = 64 << 10;
  try {
    return session_id_in(platform::read_regular_file(dir / "info.json", kMaxIdentityBytes));
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

/// A name from the listing of pelkery, when it can name an agent.
std::optional<std::string_view> agent_name(platform::NativeName native,
                                           [[maybe_unused]] std::string& utf8) {
#ifdef _WIN32
  const auto name = agent_name_of(fs::path(native));
  if (!name) return std::nullopt;
  utf8 = *name;
  return utf8;
#else
  // The name is its bytes already; is_agent_name() requires them to be UTF-8.
  if (!is_agent_name(native)) return std::nullopt;
  return native;
#endif
}

struct ScanResult {
  std::optional<std::string> found;
  Lookup unusable;  ///< its agent unset; filled while nothing is found
};

/// Lists every agent directory and takes each one's session from the cache
/// while its info.json is unchanged, reading only the rest, whose sessions
/// the cache records. When several claim the session, the least name wins,
/// so that repeated runs agree. The identities that name no session are
/// noted on the way, for the diagnostic of a failed lookup: a second pass
/// would double the cost of the most frequent call. An agent with no
/// info.json gets no entry, and is looked at again by the next scan.
ScanResult scan(const fs::path& pelkery, const std::string& session_id, SessionCache& cache) {
  constexpr std::size_t kNamed = 3;
  const SessionCache::Session wanted_session(session_id);
  ScanResult result;
  std::string utf8;
  const auto visit = [&](platform::NativeName native,
                         const std::optional<platform::FileStamp>& stamp) {
    const auto name = agent_name(native, utf8);
    if (!name) return;
    // Stamped before any read: a write in between leaves a stamp older than
    // the file, which the next scan reads again.
    bool wanted = false;
    bool none = false;
    const auto identity = stamp ? cache.trusted(*name, *stamp) : std::nullopt;
    // An entry that names this session is read anyway: a line never
    // outweighs the file it stands for, and one that was tampered with (or
    // an identity rewritten with its old stamp) would hand this session
    // another agent's messages. It costs one read, of the agent found.
    if (identity && !identity->names(wanted_session)) {
      none = identity->names_none();
    } else {
      const std::optional<std::string> session = identity_of(pelkery / native);
      wanted = session == session_id;
      none = !session;
      if (stamp && (!identity || !wanted)) cache.record(*name, session, *stamp);
    }
    if (wanted) {
      if (!result.found || *name < *result.found) result.found = std::string(*name);
    } else if (none && !result.found) {
      Lookup& unusable = result.unusable;
      if (++unusable.unusable_count <= kNamed) {
        unusable.unusable.push_back(quote_value(platform::to_utf8(pelkery / native / "info.json")));
      }
    }
  };
  try {
    platform::for_each_subdirectory_file_stamp(pelkery, "info.json", visit);
  } catch (const fs::filesystem_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) {
      // The first agent that registers makes it; until then the system's
      // text ("No such file or directory") would read as a fault.
      // The path as it is, as the other errors name theirs: quoted as a
      // JSON string, a Windows path would show each backslash twice.
      throw std::runtime_error("no agent has registered yet: " + platform::to_utf8(pelkery) +
                               " does not exist");
    }
    throw fs::filesystem_error("cannot list the agent directories", pelkery, e.code());
  }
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

/// Writes the cache again when the scan's entries differ from the file, or
/// when a new file would trust an identity that had to be read, so that the
/// next lookup of any session reads no identity that has not changed since.
/// A session that is no agent's is answered in silence: a cache it cannot
/// write is only read again next time.
void remember(SessionCache& cache, bool quiet) {
  if (cache.malformed() && !quiet) {
    report("session cache", "replacing malformed " + quote_value(platform::to_utf8(cache.file())));
  }
  try {
    cache.save();
  } catch (const std::exception& e) {
    // The lookup itself succeeded; the next run just reads again.
    if (!quiet) report("session cache", e.what());
  }
}

}  // namespace

Lookup find_agent(const fs::path& pelkery, const std::string& session_id) {
  SessionCache cache(pelkery);
  if (auto agent = confirmed(pelkery, cache.agent_of(session_id), session_id)) {
    return {.agent = std::move(agent), .unusable = {}, .unusable_count = 0};
  }
  ScanResult result = scan(pelkery, session_id, cache);
  if (!result.found) {
    // A session that is no agent's is the host's most frequent call. Once
    // every identity's stamp is in the cache, it lists and stats and writes
    // nothing; it writes only after it had to read (a new or rewritten
    // identity, no cache yet) or when an agent is gone, and never into an
    // agent's directory.
    if (cache.stale()) remember(cache, true);
    return std::move(result.unusable);
  }
  // A name from the listing is a name in pelkery already; agent_dir() checks
  // it as it checks every other.
  auto agent = agent_dir(pelkery, *result.found);
  if (!agent) throw std::runtime_error("not a valid agent id: " + quote_value(*result.found));
  remember(cache, false);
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
  JsonMembers json = read_json_members(info_json);
  return std::move(json.session_id);
}

}  // namespace pelk

// The session cache: an index of every agent's host session, so that a hook
// run need not read every agent's info.json. The bench rows that show it:
// hook_check/warm_cache (an agent's hook finds its line by halving the
// sorted file, flat from 1 to 10,000 agents) and hook_check/no_agent (a
// session that is no agent's takes each identity's stamp and reads none;
// hook_check/no_agent_uncached: one that had to read some records their
// stamps, so that the next reads none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace pelk {

/// The cache file `.session-cache` in the pelkery directory. A header line,
/// then one line per agent, its fields separated by tabs:
///
///     pelk session index 1
///     "test-session-cache-006"	cache-agent	2049:1234	52	1765000000123456789
///
/// the session as a JSON string (or null), the agent id, and the stamp of
/// its info.json: identity, size, modification time in nanoseconds. It is
/// only a hint: an entry stands for an info.json only while that file's
/// stamp is unchanged, and a hit is checked against the file before use.
class SessionCache {
 public:
  /// The cache of `pelkery`, read when first asked. A missing, unreadable
  /// or malformed file reads as an empty cache, which the next save
  /// replaces.
  explicit SessionCache(std::filesystem::path pelkery);

  /// The agent id of the first entry that names `session_id`. Finds its
  /// line by halving the sorted file: an agent's hook must not pay for
  /// reading the entries of every other agent.
  std::optional<std::string> agent_of(std::string_view session_id) const;

  /// The session field of agent `agent_id`'s entry (see session_field()),
  /// when the entry can stand for an info.json whose stamp is now `now`
  /// without reading it: the stamp is unchanged, and the file was written
  /// well before the cache was. A file written within the same tick of the
  /// file system's clock as the cache could be written again with the same
  /// stamp, so such an entry is read again until a later cache replaces it.
  /// Parses the entries on the first call.
  std::optional<std::string_view> trusted_session(std::string_view agent_id,
                                                  const platform::FileStamp& now);

  /// Whether a cache written now would trust an entry of an info.json whose
  /// stamp is `stamp`: it was written more than a tick of the coarsest clock
  /// before now, with a tick to spare for a clock that rounds the cache's
  /// own stamp down.
  static bool settled(const platform::FileStamp& stamp);

  /// Whether the file is there but is not wholly an index, once
  /// trusted_session() has read it; the lookup that replaces it says so.
  bool malformed() const { return malformed_; }

  /// The number of agents the file has entries of, once trusted_session()
  /// has read it.
  std::size_t entries() const { return entries_.size(); }

  /// The lines of the entries that trusted_session() took, as the file has
  /// them: what a new cache keeps of this one. Only a lookup that writes
  /// the cache asks, so that one that does not keeps nothing per agent.
  std::vector<std::string> trusted_lines() const;

  /// Replaces the file with `lines` (see line()), sorted here, unless that
  /// is what it holds and `renew` is false. A renewed file trusts the
  /// entries that the old one was written too soon after (see
  /// trusted_session()). The replacement is atomic, so that a concurrent
  /// reader sees the old cache or the new, never a part. Throws
  /// std::filesystem::filesystem_error.
  void save(std::vector<std::string> lines, bool renew = false);

  std::filesystem::path file() const { return pelkery_ / ".session-cache"; }

 private:
  struct Entry {
    std::string_view session;  ///< the session field
    std::string_view identity;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::string_view line;  ///< the whole line, its end included
    bool trusted = false;   ///< trusted_session() took it
  };
  void parse();

  std::filesystem::path pelkery_;
  std::string text_;  ///< the whole file once parse() read it, or empty
  std::optional<platform::FileStamp> stamp_;  ///< the file's, taken before it was read
  bool malformed_ = false;
  bool parsed_ = false;
  std::unordered_map<std::string_view, Entry> entries_;  ///< by agent id, into text_
};

/// A session as the cache's session field holds it: a JSON string, or null
/// for an info.json that names no session. The form is canonical, so that
/// two fields name the same session exactly when they are equal.
std::string session_field(const std::optional<std::string>& session);

/// One entry line of the cache.
std::string line(std::string_view agent_id, std::string_view session_field,
                 const platform::FileStamp& stamp);

}  // namespace pelk

// The session cache: which agent each host session belongs to, so that a
// hook run need not read every agent's info.json. BENCHMARKS.md shows what
// it saves (hook_check/warm_cache, hook_check/no_agent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
/// Only this class reads or writes the lines. The file is read with
/// ordinary reads, never mapped, and one larger than a limit no real cache
/// comes near reads as absent: another program may cut it short or make it
/// huge while a hook reads it, and that must cost the hook no more than a
/// scan of the agents.
class SessionCache {
 public:
  /// A host session as the entries are compared with it: in the form of
  /// their session field, written once for all of them.
  class Session {
   public:
    explicit Session(std::string_view id);

   private:
    friend class SessionCache;
    std::string field_;
  };

  /// What an agent's info.json names, as its entry says: a session, or none
  /// (it was unreadable, or had no string session_id).
  class Identity {
   public:
    /// Whether it names `session`. The field has one form for each session,
    /// so that this is a comparison of the two.
    bool names(const Session& session) const noexcept { return field_ == session.field_; }
    /// Whether it names no session at all.
    bool names_none() const noexcept { return field_ == "null"; }

   private:
    friend class SessionCache;
    explicit Identity(std::string_view field) noexcept : field_(field) {}
    std::string_view field_;  ///< the entry's session field
  };

  /// The cache of `pelkery`, read when first asked. A missing, unreadable
  /// or malformed file reads as an empty cache, which the next save
  /// replaces.
  explicit SessionCache(std::filesystem::path pelkery);
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  /// The agent id of the first entry that names `session_id`, read through
  /// one small buffer: an agent's hook reads no more of the other agents'
  /// entries than it passes over.
  std::optional<std::string> agent_of(std::string_view session_id) const;

  /// What the info.json of agent `agent_id` names, when its entry can stand
  /// for that file, whose stamp is now `now`, without it being read: the
  /// stamp is unchanged, and the file was written well before the cache
  /// was. A file written within the same tick of the file system's clock as
  /// the cache could be written again with the same stamp, so such an entry
  /// is read again until a later cache replaces it. Reads the whole cache on
  /// the first call. The answer is valid while the cache lives.
  std::optional<Identity> trusted(std::string_view agent_id, const platform::FileStamp& now);

  /// Notes what the info.json of agent `agent_id` named (`session`, or
  /// nothing) when it was read with stamp `stamp`, for save() to write in
  /// place of the agent's entry, even one that trusted() took.
  void record(std::string_view agent_id, const std::optional<std::string>& session,
              const platform::FileStamp& stamp);

  /// Whether the file is there but is not wholly an index, once trusted()
  /// has read it; the lookup that replaces it says so.
  bool malformed() const noexcept { return malformed_; }

  /// Whether a lookup that asked trusted() of every agent learned anything
  /// the file lacks: record() noted an identity, an entry was not trusted
  /// (its agent is gone or changed), or the file is malformed.
  bool stale() const noexcept {
    return !recorded_.empty() || trusted_count_ < entries_ || malformed_;
  }

  /// Replaces the file with the entries that trusted() took and those that
  /// record() noted, unless that is what it holds and no noted identity is
  /// one that a cache written now would trust where the old one did not
  /// (an info.json written too soon before it; see trusted()). The
  /// replacement is atomic, so that a concurrent reader sees the old cache
  /// or the new, never a part. Throws std::filesystem::filesystem_error.
  void save();

  std::filesystem::path file() const { return pelkery_ / ".session-cache"; }

 private:
  void parse();
  /// The slot of `agent_id`'s entry in index_, or of the free one where it
  /// would go; `hash` is the agent's.
  std::uint32_t& slot_of(std::string_view agent_id, std::uint32_t hash);

  std::filesystem::path pelkery_;
  std::optional<platform::FileStamp> stamp_;  ///< the file's, taken before it was read
  std::string text_;  ///< its bytes once parse() read them, when they start as an index does
  bool malformed_ = false;
  bool parsed_ = false;
  std::size_t entries_ = 0;
  /// The entries by agent id, found by probing from the id's hash: each
  /// slot holds the offset of its line in text_ (0 for none, as the header
  /// comes first), and a mark once trusted() took it.
  std::vector<std::uint32_t> index_;
  std::size_t trusted_count_ = 0;  ///< the entries that trusted() took
  /// Whether record() noted an info.json that a cache written now would
  /// trust: the file is then written even when its text is unchanged.
  bool renew_ = false;
  std::vector<std::string> recorded_;  ///< the lines that record() built
  std::string stamp_text_;             ///< trusted()'s own, kept for its capacity
};

}  // namespace pelk

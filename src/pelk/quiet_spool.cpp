#include "pelk/quiet_spool.h"

#include <string>

#include "pelk/atomic_file.h"
#include "pelk/spool.h"
#include "platform/files.h"

namespace pelk {
namespace fs = std::filesystem;
namespace {

// SQLite's file header is the first 100 bytes. Its magic text, then at
// offsets 18 and 19 the write and read versions: 1 for a rollback journal,
// 2 for a write-ahead log, where commits leave the main file's change
// counter alone.
constexpr std::size_t kHeaderSize = 100;
constexpr std::string_view kMagic{"SQLite format 3\0", 16};
constexpr std::size_t kWriteVersion = 18;
constexpr std::size_t kReadVersion = 19;

fs::path beside(const fs::path& spool, const char* suffix) {
  fs::path path = spool;
  path += suffix;
  return path;
}

std::string hex(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    text += kDigits[value >> 4];
    text += kDigits[value & 0xf];
  }
  return text;
}

/// What one look at the spool tells of its state without opening it with
/// SQLite: its header, which holds the change counter that every writer of
/// a rollback-journal database raises on each commit, and the file's last
/// write time, for a spool made anew, whose counter starts again. Nothing
/// when the file cannot vouch for its state that way: it is not such a
/// database (in write-ahead-log mode, commits leave the main file alone),
/// or a journal lies beside it, which means a write under way or one to
/// roll back.
std::optional<std::string> spool_state(const fs::path& spool) noexcept {
  try {
    const platform::FileHead head = platform::read_file_head(spool, kHeaderSize);
    if (head.bytes.size() < kHeaderSize || !head.bytes.starts_with(kMagic) ||
        head.bytes[kWriteVersion] != 1 || head.bytes[kReadVersion] != 1) {
      return std::nullopt;
    }
    // Looked for after the header was read: in the journal modes that keep
    // it on disk (pelk's and SQLite's default among them), a journal
    // appears before a writer touches the file and goes only once its
    // commit is complete, so a header read in the middle of a commit is
    // not taken.
    if (platform::entry_exists(beside(spool, "-journal"))) return std::nullopt;
    return std::to_string(head.stamp.modified) + " " + hex(head.bytes) + "\n";
  } catch (...) {
    return std::nullopt;
  }
}

/// Whether `state` is the one last remembered as having nothing pending.
bool remembered_as_quiet(const AgentDir& agent, std::string_view state) noexcept {
  try {
    // A longer file cannot hold `state`, so there is no need to read more.
    return read_if_readable(agent.quiet_spool(), state.size()) == state;
  } catch (...) {
    return false;  // out of memory for the comparison's text
  }
}

/// Remembers `state` as having nothing pending. Only an optimisation: a
/// failure to write is ignored, and the next check opens the spool again.
void remember_as_quiet(const AgentDir& agent, std::string_view state) noexcept {
  try {
    replace_file(agent.quiet_spool(), state);
  } catch (...) {
    // The next check opens the spool, as if nothing had been remembered.
  }
}

}  // namespace

bool spool_may_have_pending(const AgentDir& agent, std::int64_t now) {
  const fs::path spool = agent.spool();
  if (!platform::entry_exists(spool)) return false;
  const std::optional<std::string> before = spool_state(spool);
  if (before && remembered_as_quiet(agent, *before)) return false;
  if (may_have_pending(spool, now)) return true;
  // Only a state that stayed the same throughout the look is remembered, so
  // a commit that came in between is never taken for part of it.
  if (before && spool_state(spool) == before) remember_as_quiet(agent, *before);
  return false;
}

}  // namespace pelk

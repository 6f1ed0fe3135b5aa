#include "pelk/session_cache.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pelk/json_reader.h"
#include "pelk/json_text.h"
#include "pelk/names.h"
#include "platform/text.h"

namespace pelk {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kHeader = "pelk session index 1\n";

/// A file system whose clock ticks coarsest (FAT) stamps in 2 s steps.
constexpr std::int64_t kClockTick = 2'000'000'000;

/// An entry takes some 130 bytes for a host's usual session id (a UUID)
/// and an agent name of 40 bytes, and 350 for the longest name, so 10,000
/// agents need 1.3 to 3.5 MiB, and the limit holds over 45,000. It keeps a
/// file that grows without end, or one made to be huge, out of memory and
/// out of a hook's time: a cache over it reads as absent, the lookup reads
/// the identities, and its answer replaces the file.
constexpr std::uint64_t kMaxCacheBytes = std::uint64_t{16} << 20;

/// Whether a cache written now would trust an entry of an info.json whose
/// stamp is `stamp`: it was written more than a tick of the coarsest clock
/// before now, with a tick to spare for a clock that rounds the cache's own
/// stamp down.
bool settled(const platform::FileStamp& stamp) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  return stamp.modified + 2 * kClockTick < now;
}

/// The session field of an identity that names `session`, or null for one
/// that names none. The form is canonical, so that two fields name the
/// same session exactly when they are equal.
void append_field(std::string& into, const std::optional<std::string>& session) {
  if (session) {
    append_json_string(into, *session);
  } else {
    into += "null";
  }
}

/// Whether `field` is a session field in the form append_field() writes:
/// null, or a JSON string that json_string() would write again as it is.
bool canonical(std::string_view field) {
  if (field == "null") return true;
  if (field.size() < 2 || field.front() != '"' || field.back() != '"') return false;
  // A host's usual session id has nothing to escape, and is its own form
  // once quoted: a check that parsed every entry's field as JSON would
  // spend more on that than on the rest of the cache.
  const std::string_view text = field.substr(1, field.size() - 2);
  if (std::none_of(
          text.begin(), text.end(),
          [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }) &&
      !platform::find_invalid_utf8(text)) {
    return true;
  }
  const JsonMembers json = read_json_members(field, true);
  return json.top_string && json_string(*json.top_string) == field;
}

template <typename Number>
bool number(std::string_view field, Number& into) {
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), into);
  return error == std::errc() && end == field.data() + field.size();
}

/// An entry line, where its fields lie.
struct Line {
  std::string_view session;
  std::string_view agent;
  std::size_t length = 0;  ///< of the line, its end included
};

/// The entry line at the start of `text`, when it is wholly one: five
/// fields, a tab between each, the session in its one form, an agent, and
/// numbers where the stamp has them; then the line's end.
std::optional<Line> line_at_start(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, end);
  std::size_t tabs[4];
  for (std::size_t i = 0, from = 0; i < 4; from = tabs[i++] + 1) {
    tabs[i] = line.find('\t', from);
    if (tabs[i] == std::string_view::npos) return std::nullopt;
  }
  const auto field = [&](std::size_t from, std::size_t to) { return line.substr(from, to - from); };
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  const Line entry{
      .session = field(0, tabs[0]), .agent = field(tabs[0] + 1, tabs[1]), .length = end + 1};
  if (!canonical(entry.session) || entry.agent.empty() ||
      !number(field(tabs[2] + 1, tabs[3]), size) ||
      !number(line.substr(tabs[3] + 1), modified)) {  // a tab more is no number
    return std::nullopt;
  }
  return entry;
}

/// The line of `text` that starts at `offset`, its end included.
std::string_view line_at(std::string_view text, std::size_t offset) {
  const std::string_view rest = text.substr(offset);
  return rest.substr(0, rest.find('\n') + 1);
}

/// Appends the end of an entry line for a file whose stamp is `stamp`: its
/// identity, size and modification time, a tab between each, and the
/// line's end.
void append_stamp(std::string& into, const platform::FileStamp& stamp) {
  // With no string of its own, as it runs for every agent.
  const auto append_number = [&into](auto number) {
    char digits[20];
    into.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
  };
  into += stamp.identity;
  into += '\t';
  append_number(stamp.size);
  into += '\t';
  append_number(stamp.modified);
  into += '\n';
}

/// Whether the entry line at `offset` of `text` is of agent `agent_id`.
bool is_of(std::string_view text, std::size_t offset, std::string_view agent_id) {
  std::string_view rest = text.substr(offset);
  rest.remove_prefix(rest.find('\t') + 1);  // the session field
  return rest.size() > agent_id.size() && rest.starts_with(agent_id) &&
         rest[agent_id.size()] == '\t';
}

/// FNV-1a: a few instructions a byte, for names of a few dozen bytes.
std::uint32_t hash_of(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

// A slot of the index: the offset of an entry's line, a few bits of its
// agent's hash, so that a probe seldom compares an agent that is not the
// one, and the mark of an entry that trusted() took. 0 is a free slot, as
// the header comes first. Four bytes a slot, where a node of a hash map
// takes some sixty and a cache miss to reach: at ten thousand agents that
// map cost a session that is no agent's milliseconds (BENCHMARKS.md,
// baseline/hash-map).
constexpr int kOffsetBits = 26;
constexpr std::uint32_t kOffsets = (std::uint32_t{1} << kOffsetBits) - 1;
constexpr std::uint32_t kTrusted = std::uint32_t{1} << 31;
constexpr std::uint32_t kHashBits = ~(kOffsets | kTrusted);
static_assert(kMaxCacheBytes <= kOffsets + 1, "every offset of a line fits in a slot");

/// The hash bits of a slot for an agent whose hash is `hash`: its top ones,
/// as its low ones choose where the probe starts.
constexpr std::uint32_t hash_bits(std::uint32_t hash) { return (hash >> 1) & kHashBits; }

/// The agent of the first entry line that starts with `key` (its session
/// field and a tab), read in pieces from the header on, keeping of each
/// line only what the comparison and an agent id need.
std::optional<std::string> find_entry(platform::FileReader& reader, std::string_view key) {
  constexpr std::size_t kPiece = 64 << 10;
  const std::size_t kept = key.size() + kMaxNameBytes + 1;
  std::string line;
  for (std::uint64_t at = kHeader.size(); at < reader.size();) {
    const std::string_view piece = reader.read(at, kPiece);
    if (piece.empty()) break;  // cut short since it was opened
    at += piece.size();
    for (std::size_t start = 0; start < piece.size();) {
      const std::size_t end = piece.find('\n', start);
      const std::string_view part = piece.substr(start, end - start);
      line.append(part.substr(0, kept - std::min(kept, line.size())));
      if (end == std::string_view::npos) break;  // the line goes on in the next piece
      start = end + 1;
      if (line.starts_with(key)) {
        // The agent id, up to the next tab; an entry without one names nobody.
        const std::size_t tab = line.find('\t', key.size());
        if (tab == std::string::npos || tab == key.size()) return std::nullopt;
        return line.substr(key.size(), tab - key.size());
      }
      line.clear();
    }
  }
  return std::nullopt;
}

}  // namespace

SessionCache::Session::Session(std::string_view id) : field_(json_string(id)) {}

SessionCache::SessionCache(fs::path pelkery)
    : pelkery_(std::move(pelkery)), stamp_(platform::file_stamp(file())) {
  // The stamp first: should the file be replaced before it is read, the
  // stamp is the newer one's, which trusts fewer entries, never more.
}

std::optional<std::string> SessionCache::agent_of(std::string_view session_id) const {
  if (!stamp_ || platform::find_invalid_utf8(session_id)) return std::nullopt;
  // Every entry starts with its session field and a tab.
  const std::string key = json_string(session_id) + "\t";
  std::optional<std::string> agent;
  try {
    platform::search_file(file(), [&](platform::FileReader& reader) {
      if (reader.size() > kMaxCacheBytes || reader.read(0, kHeader.size()) != kHeader) return;
      agent = find_entry(reader, key);
    });
  } catch (const fs::filesystem_error&) {
    return std::nullopt;  // a cache that cannot be read knows nothing
  }
  return agent;
}

std::uint32_t& SessionCache::slot_of(std::string_view agent_id, std::uint32_t hash) {
  // The index has room to spare (see parse()), so a free slot ends every
  // probe.
  const std::size_t mask = index_.size() - 1;
  const std::uint32_t bits = hash_bits(hash);
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    std::uint32_t& slot = index_[at];
    if (slot == 0 || ((slot & kHashBits) == bits && is_of(text_, slot & kOffsets, agent_id))) {
      return slot;
    }
  }
}

void SessionCache::parse() {
  parsed_ = true;
  try {
    if (auto bytes = platform::read_regular_file_if_present(file(), kMaxCacheBytes)) {
      malformed_ = !bytes->starts_with(kHeader);
      if (!malformed_) text_ = std::move(*bytes);
    }
  } catch (const fs::filesystem_error&) {
    // Unreadable, no regular file, or too large: nothing is known.
  }
  if (text_.empty()) return;
  // Half as many slots again as lines at least, so that a probe ends soon.
  const auto lines = static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n'));
  index_.assign(std::bit_ceil(lines + lines / 2 + 1), 0);
  std::string_view rest = std::string_view(text_).substr(kHeader.size());
  while (!rest.empty()) {
    const std::optional<Line> line = line_at_start(rest);
    if (!line) {
      // A cut or tampered file: the entries read so far still hold.
      malformed_ = true;
      return;
    }
    const std::uint32_t hash = hash_of(line->agent);
    std::uint32_t& slot = slot_of(line->agent, hash);
    if (slot == 0) {  // of an agent named twice, the first entry holds
      slot = static_cast<std::uint32_t>(text_.size() - rest.size()) | hash_bits(hash);
      ++entries_;
    }
    rest.remove_prefix(line->length);
  }
}

std::optional<SessionCache::Identity> SessionCache::trusted(std::string_view agent_id,
                                                            const platform::FileStamp& now) {
  if (!parsed_) parse();
  if (entries_ == 0 || !stamp_ || now.modified + kClockTick >= stamp_->modified) {
    return std::nullopt;
  }
  std::uint32_t& slot = slot_of(agent_id, hash_of(agent_id));
  if (slot == 0) return std::nullopt;
  // The entry stands for the file when its stamp is written as record()
  // would write `now`'s: compared as text, with no number parsed again. An
  // entry that parse() took but that is not written so (a number with
  // leading zeros) is read again, and then written so.
  const std::string_view line = line_at(text_, slot & kOffsets);
  const std::string_view session = line.substr(0, line.find('\t'));
  stamp_text_.clear();
  append_stamp(stamp_text_, now);
  if (line.substr(session.size() + 1 + agent_id.size() + 1) != stamp_text_) return std::nullopt;
  if ((slot & kTrusted) == 0) {
    slot |= kTrusted;
    ++trusted_count_;
  }
  return Identity(session);
}

void SessionCache::record(std::string_view agent_id, const std::optional<std::string>& session,
                          const platform::FileStamp& stamp) {
  // What the file said when it was read outweighs the entry that stood for it.
  if (entries_ != 0) {
    std::uint32_t& slot = slot_of(agent_id, hash_of(agent_id));
    if ((slot & kTrusted) != 0) {
      slot &= ~kTrusted;
      --trusted_count_;
    }
  }
  std::string& line = recorded_.emplace_back();
  append_field(line, session);
  line += '\t';
  line += agent_id;
  line += '\t';
  append_stamp(line, stamp);
  renew_ = renew_ || settled(stamp);
}

void SessionCache::save() {
  if (!parsed_) parse();  // a cache of no agents is still compared
  // What the new cache keeps of this one: the entries that were trusted,
  // as the file has them.
  std::vector<std::string_view> lines;
  for (const std::uint32_t slot : index_) {
    if ((slot & kTrusted) != 0) lines.push_back(line_at(text_, slot & kOffsets));
  }
  lines.insert(lines.end(), recorded_.begin(), recorded_.end());
  // Sorted, so that the same entries always make the same file, which is
  // then not written again.
  std::sort(lines.begin(), lines.end());
  std::string text(kHeader);
  for (const std::string_view line : lines) text += line;
  if (text == text_ && !renew_) return;
  platform::replace_file(file(), text);
}

}  // namespace pelk
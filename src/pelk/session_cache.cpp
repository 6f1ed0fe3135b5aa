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

/// Whether `text` is its own JSON string once quoted: no quote, backslash
/// or control character to escape. A host's usual session id is.
bool plain(std::string_view text) {
  bool plain = true;
  for (const char c : text) {
    plain &= c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
  }
  return plain;
}

/// `text` as a JSON string. The usual session id is a plain one, which is
/// its own quoted form and costs no escaping.
std::string as_json_string(std::string_view text) {
  if (plain(text)) return "\"" + std::string(text) + "\"";
  return json_string(text);
}

/// The session field of an identity that names `session`, or null for one
/// that names none. The form is canonical, so that two fields name the
/// same session exactly when they are equal.
void append_field(std::string& into, const std::optional<std::string>& session) {
  if (session) {
    into += as_json_string(*session);
  } else {
    into += "null";
  }
}

/// Whether `field` is a session field in the form append_field() writes:
/// null, or a JSON string that as_json_string() would write again as it is.
bool canonical(std::string_view field) {
  if (field == "null") return true;
  if (field.size() < 2 || field.front() != '"' || field.back() != '"') return false;
  if (plain(field.substr(1, field.size() - 2))) return true;
  const JsonMembers json = read_json_members(field, true);
  return json.top_string && as_json_string(*json.top_string) == field;
}

template <typename Number>
bool number(std::string_view field, Number& into) {
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), into);
  return error == std::errc() && end == field.data() + field.size();
}

/// The offset of the first `byte` in `text`, or npos. A loop of its own:
/// a field of the cache is a few dozen bytes, fewer than a call of
/// memchr() pays for.
std::size_t find_byte(std::string_view text, char byte) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == byte) return at;
  }
  return std::string_view::npos;
}

/// An entry line, where its fields lie.
struct Entry {
  std::string_view session;
  std::string_view agent;
  std::size_t length = 0;  ///< of the line, its end included
};

/// The entry line at the start of `text`, when it is wholly one: five
/// fields, a tab between each, the session in its one form, an agent, and
/// numbers where the stamp has them; then the line's end.
std::optional<Entry> entry_at(std::string_view text) {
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
  const Entry entry{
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
  return rest.substr(0, find_byte(rest, '\n') + 1);
}

/// Whether the entry line at `offset` of `text` is of agent `agent_id`.
bool is_of(std::string_view text, std::size_t offset, std::string_view agent_id) {
  std::string_view rest = text.substr(offset);
  rest.remove_prefix(find_byte(rest, '\t') + 1);  // the session field
  return rest.size() > agent_id.size() && rest.starts_with(agent_id) &&
         rest[agent_id.size()] == '\t';
}

/// FNV-1a: a few instructions a byte, for names of a few dozen bytes.
std::uint32_t hash_of(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

/// The numbers of a stamp as an entry line ends with them: a tab, its
/// size, a tab, its modification time and the line's end.
class StampNumbers {
 public:
  explicit StampNumbers(const platform::FileStamp& stamp) {
    char* at = text_;
    char* const end = text_ + sizeof text_;
    *at++ = '\t';
    at = std::to_chars(at, end, stamp.size).ptr;
    *at++ = '\t';
    at = std::to_chars(at, end, stamp.modified).ptr;
    *at++ = '\n';
    size_ = static_cast<std::size_t>(at - text_);
  }
  std::string_view text() const noexcept { return {text_, size_}; }

 private:
  char text_[2 * 20 + 3];  // two numbers of up to 20 digits, two tabs, the end
  std::size_t size_ = 0;
};

/// Appends the end of an entry line for a file whose stamp is `stamp`: its
/// identity, size and modification time, a tab between each, and the
/// line's end.
void append_stamp(std::string& into, const platform::FileStamp& stamp) {
  into += stamp.identity;
  into += StampNumbers(stamp).text();
}

/// Whether `text` starts with what append_stamp() would write of `stamp`.
/// With no string built, as it runs for every agent.
bool starts_with_stamp(std::string_view text, const platform::FileStamp& stamp) {
  if (!text.starts_with(stamp.identity)) return false;
  return text.substr(stamp.identity.size()).starts_with(StampNumbers(stamp).text());
}

// A slot of the index: the offset of an entry's line, a few bits of its
// agent's hash, so that a probe seldom compares an agent that is not the
// one, and the mark of an entry that trusted() took. 0 is a free slot, as
// the header comes first.
constexpr int kOffsetBits = 26;
constexpr std::uint32_t kOffsets = (std::uint32_t{1} << kOffsetBits) - 1;
constexpr std::uint32_t kTrusted = std::uint32_t{1} << 31;
constexpr std::uint32_t kHashBits = ~(kOffsets | kTrusted);

/// The hash bits of a slot for an agent whose hash is `hash`: its top ones,
/// as its low ones choose where the probe starts.
constexpr std::uint32_t hash_bits(std::uint32_t hash) { return (hash >> 1) & kHashBits; }

/// An entry takes some 130 bytes for a host's usual session id (a UUID)
/// and an agent name of 40 bytes, and 350 for the longest name, so 10,000
/// agents need 1.3 to 3.5 MiB, and the limit holds over 180,000. It keeps
/// a file that grows without end, or one made to be huge, out of memory:
/// a cache over it reads as empty, and the lookup reads the identities.
constexpr std::uint64_t kMaxCacheBytes = std::uint64_t{64} << 20;
static_assert(kMaxCacheBytes <= kOffsets + 1, "every offset of a line fits in a slot");

/// How a line of the cache sorts against `key`: by its first key.size()
/// bytes, as std::sort put the lines in order when the cache was saved.
int order(std::string_view line, std::string_view key) {
  return line.substr(0, key.size()).compare(key);
}

/// The agent of the first line from `offset` (a line's start) that starts
/// with `key`: nothing when a line that sorts after it comes first, or the
/// file ends. Reads the lines in pieces, keeping of each only what the
/// comparison and an agent id need.
std::optional<std::string> scan_from(platform::FileReader& reader, std::uint64_t offset,
                                     std::string_view key) {
  constexpr std::size_t kPiece = 4096;
  const std::size_t kept = key.size() + kMaxNameBytes + 1;
  std::string line;
  for (std::uint64_t at = offset; at < reader.size();) {
    const std::string_view piece = reader.read(at, kPiece);
    if (piece.empty()) break;
    at += piece.size();
    for (std::size_t start = 0; start < piece.size();) {
      const std::size_t end = piece.find('\n', start);
      const std::string_view part = piece.substr(start, end - start);
      line.append(part.substr(0, kept - std::min(kept, line.size())));
      if (end == std::string_view::npos) break;  // the line goes on in the next piece
      start = end + 1;
      const int sorts = order(line, key);
      if (sorts > 0) return std::nullopt;
      if (sorts == 0) {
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

/// The agent of the entry of `key`'s session, found by halving: the lines
/// are sorted, so that a check costs a few small reads however many agents
/// the cache holds. A cache that is not sorted (tampered with) may hide an
/// entry, which costs a scan of the agents, whose answer then replaces it.
std::optional<std::string> find_entry(platform::FileReader& reader, std::string_view key) {
  constexpr std::size_t kProbe = 512;
  // The start of a line that sorts before `key`, or of the first line; the
  // entry, if any, starts after it. Above `high` lies no line before `key`.
  std::uint64_t low = kHeader.size();
  std::uint64_t high = reader.size();
  while (high - low > 4 * kProbe) {
    const std::uint64_t middle = low + (high - low) / 2;
    const std::string_view probe = reader.read(middle, kProbe);
    const std::size_t end = probe.find('\n');
    if (end == std::string_view::npos) break;  // a line longer than a probe: scan from here
    const std::uint64_t start = middle + end + 1;
    std::string_view line = probe.substr(end + 1);
    std::string more;
    if (line.size() < key.size() && start + line.size() < reader.size()) {
      more = reader.read(start, key.size());
      line = more;
    }
    if (start < high && order(line, key) < 0) {
      low = start;
    } else {
      high = middle;
    }
  }
  return scan_from(reader, low, key);
}

}  // namespace

SessionCache::Session::Session(std::string_view id) : field_(as_json_string(id)) {}

SessionCache::SessionCache(fs::path pelkery)
    : pelkery_(std::move(pelkery)), stamp_(platform::file_stamp(file())) {
  // The stamp first: should the file be replaced before it is read, the
  // stamp is the newer one's, which trusts fewer entries, never more.
}

std::optional<std::string> SessionCache::agent_of(std::string_view session_id) const {
  if (!stamp_ || platform::find_invalid_utf8(session_id)) return std::nullopt;
  // Every entry starts with its session field and a tab.
  const std::string key = as_json_string(session_id) + "\t";
  std::optional<std::string> agent;
  try {
    platform::search_file(file(), [&](platform::FileReader& reader) {
      if (reader.read(0, kHeader.size()) != kHeader) return;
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
    if (auto view = platform::view_regular_file_if_present(file(), kMaxCacheBytes)) {
      view_ = std::move(*view);
      malformed_ = !view_.bytes().starts_with(kHeader);
      if (!malformed_) text_ = view_.bytes();
    }
  } catch (const fs::filesystem_error&) {
    // Unreadable, no regular file, or too large: nothing is known.
  }
  if (text_.empty()) return;
  std::string_view rest = text_.substr(kHeader.size());
  // Half as many slots again as lines at least, so that a probe ends soon.
  std::size_t lines = 0;
  for (std::size_t end = rest.find('\n'); end != std::string_view::npos;
       end = rest.find('\n', end + 1)) {
    ++lines;
  }
  index_.assign(std::bit_ceil(lines + lines / 2 + 1), 0);
  while (!rest.empty()) {
    const std::optional<Entry> entry = entry_at(rest);
    if (!entry) {
      // A cut or tampered file: the entries read so far still hold.
      malformed_ = true;
      return;
    }
    const std::uint32_t hash = hash_of(entry->agent);
    std::uint32_t& slot = slot_of(entry->agent, hash);
    if (slot == 0) {  // of an agent named twice, the first entry holds
      slot = static_cast<std::uint32_t>(rest.data() - text_.data()) | hash_bits(hash);
      ++entries_;
    }
    rest.remove_prefix(entry->length);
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
  const std::string_view line = text_.substr(slot & kOffsets);
  const std::string_view session = line.substr(0, find_byte(line, '\t'));
  if (!starts_with_stamp(line.substr(session.size() + 1 + agent_id.size() + 1), now)) {
    return std::nullopt;
  }
  slot |= kTrusted;
  ++trusted_count_;
  return Identity(session);
}

void SessionCache::record(std::string_view agent_id, const std::optional<std::string>& session,
                          const platform::FileStamp& stamp) {
  recorded_.push_back(recorded_text_.size());
  append_field(recorded_text_, session);
  recorded_text_ += '\t';
  recorded_text_ += agent_id;
  recorded_text_ += '\t';
  append_stamp(recorded_text_, stamp);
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
  const std::string_view noted(recorded_text_);
  for (std::size_t i = 0; i < recorded_.size(); ++i) {
    const std::size_t end = i + 1 < recorded_.size() ? recorded_[i + 1] : noted.size();
    lines.push_back(noted.substr(recorded_[i], end - recorded_[i]));
  }
  std::sort(lines.begin(), lines.end());
  std::string text(kHeader);
  text.reserve(kHeader.size() + text_.size() + noted.size());
  for (const std::string_view entry : lines) text += entry;
  if (text == text_ && !renew_) return;
  platform::replace_file(file(), text);
}

}  // namespace pelk

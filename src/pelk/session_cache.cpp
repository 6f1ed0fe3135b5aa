#include "pelk/session_cache.h"

#include <algorithm>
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
  into += stamp.identity;
  into += '\t';
  into += std::to_string(stamp.size);
  into += '\t';
  into += std::to_string(stamp.modified);
  into += '\n';
}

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
  entries_.reserve(static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n')));
  std::string_view rest = std::string_view(text_).substr(kHeader.size());
  while (!rest.empty()) {
    const std::optional<Line> line = line_at_start(rest);
    if (!line) {
      // A cut or tampered file: the entries read so far still hold.
      malformed_ = true;
      return;
    }
    // Of an agent named twice, the first entry holds.
    entries_.try_emplace(line->agent, Entry{.offset = text_.size() - rest.size(), .trusted = false});
    rest.remove_prefix(line->length);
  }
}

std::optional<SessionCache::Identity> SessionCache::trusted(std::string_view agent_id,
                                                            const platform::FileStamp& now) {
  if (!parsed_) parse();
  if (entries_.empty() || !stamp_ || now.modified + kClockTick >= stamp_->modified) {
    return std::nullopt;
  }
  const auto found = entries_.find(agent_id);
  if (found == entries_.end()) return std::nullopt;
  // The entry stands for the file when its stamp is written as record()
  // would write `now`'s: compared as text, with no number parsed again. An
  // entry that parse() took but that is not written so (a number with
  // leading zeros) is read again, and then written so.
  const std::string_view line = line_at(text_, found->second.offset);
  const std::string_view session = line.substr(0, line.find('\t'));
  stamp_text_.clear();
  append_stamp(stamp_text_, now);
  if (line.substr(session.size() + 1 + agent_id.size() + 1) != stamp_text_) return std::nullopt;
  if (!found->second.trusted) {
    found->second.trusted = true;
    ++trusted_count_;
  }
  return Identity(session);
}

void SessionCache::record(std::string_view agent_id, const std::optional<std::string>& session,
                          const platform::FileStamp& stamp) {
  // What the file said when it was read outweighs the entry that stood for it.
  if (const auto found = entries_.find(agent_id);
      found != entries_.end() && found->second.trusted) {
    found->second.trusted = false;
    --trusted_count_;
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
  for (const auto& [agent, entry] : entries_) {
    if (entry.trusted) lines.push_back(line_at(text_, entry.offset));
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
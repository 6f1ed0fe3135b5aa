#include "pelk/session_cache.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "pelk/atomic_file.h"
#include "pelk/home.h"
#include "pelk/json_reader.h"
#include "pelk/json_text.h"
#include "platform/text.h"

namespace pelk {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kHeader = "pelk session index 1\n";

/// A file system whose clock ticks coarsest (FAT) stamps in 2 s steps.
constexpr std::int64_t kClockTick = 2'000'000'000;

/// `text` as a JSON string. The usual session id is a plain one, which is
/// its own quoted form and costs no escaping.
std::string as_json_string(std::string_view text) {
  bool plain = true;
  for (const char c : text) {
    plain &= c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
  }
  if (plain) return "\"" + std::string(text) + "\"";
  return json_string(text);
}

/// Whether `field` is a session field in the form session_field() writes:
/// null, or a JSON string that as_json_string() would write again as it is.
bool canonical(std::string_view field) {
  if (field == "null") return true;
  if (field.size() < 2 || field.front() != '"' || field.back() != '"') return false;
  const std::string_view inner = field.substr(1, field.size() - 2);
  bool plain = true;
  for (const char c : inner)
    plain &= c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
  if (plain) return true;
  const JsonMembers json = read_json_members(field, true);
  return json.top_string && as_json_string(*json.top_string) == field;
}

template <typename Number>
bool number(std::string_view field, Number& into) {
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), into);
  return error == std::errc() && end == field.data() + field.size();
}

/// The next field of `line`, up to a tab or its end; what follows is left.
std::string_view next_field(std::string_view& line) {
  const std::size_t tab = line.find('\t');
  const std::string_view field = line.substr(0, tab);
  line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
  return field;
}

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

void SessionCache::parse() {
  parsed_ = true;
  // An entry with a host's usual session id (a UUID) takes some 130 bytes
  // for an agent name of 40 bytes, and 350 for the longest name, so 10,000
  // agents need 1.3 to 3.5 MiB, and the limit holds over 180,000. It keeps
  // a file that grows without end, or one made to be huge, out of memory:
  // a cache over it reads as empty, and the lookup reads the identities.
  constexpr std::uint64_t kMaxCacheBytes = std::uint64_t{64} << 20;
  if (auto text = read_if_readable(file(), kMaxCacheBytes)) {
    if (text->starts_with(kHeader)) {
      text_ = std::move(*text);
    } else {
      malformed_ = true;
    }
  }
  std::string_view rest(text_);
  if (rest.empty()) return;
  rest.remove_prefix(kHeader.size());
  entries_.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')));
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view fields = rest.substr(0, end);
    Entry entry;
    entry.line = rest.substr(0, end == std::string_view::npos ? end : end + 1);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    entry.session = next_field(fields);
    const std::string_view agent = next_field(fields);
    entry.identity = next_field(fields);
    const bool whole = end != std::string_view::npos && canonical(entry.session) &&
                       !agent.empty() && number(next_field(fields), entry.size) &&
                       number(next_field(fields), entry.modified) && fields.empty();
    if (!whole) {
      // A cut or tampered file: the entries read so far still hold.
      malformed_ = true;
      return;
    }
    entries_.emplace(agent, entry);
  }
}

std::optional<std::string_view> SessionCache::trusted_session(std::string_view agent_id,
                                                              const platform::FileStamp& now) {
  if (!parsed_) parse();
  const auto found = entries_.find(agent_id);
  if (found == entries_.end() || !stamp_) return std::nullopt;
  Entry& entry = found->second;
  if (entry.identity != now.identity || entry.size != now.size || entry.modified != now.modified ||
      entry.modified + kClockTick >= stamp_->modified) {
    return std::nullopt;
  }
  entry.trusted = true;
  return entry.session;
}

std::vector<std::string> SessionCache::trusted_lines() const {
  std::vector<std::string> lines;
  for (const auto& [agent, entry] : entries_) {
    if (entry.trusted) lines.emplace_back(entry.line);
  }
  return lines;
}

bool SessionCache::settled(const platform::FileStamp& stamp) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  return stamp.modified + 2 * kClockTick < now;
}

void SessionCache::save(std::vector<std::string> lines, bool renew) {
  if (!parsed_) parse();  // a cache of no agents is still compared
  std::sort(lines.begin(), lines.end());
  std::string text(kHeader);
  for (const std::string& entry : lines) text += entry;
  if (text == text_ && !renew) return;
  replace_file(file(), text);
}

std::string session_field(const std::optional<std::string>& session) {
  return session ? as_json_string(*session) : std::string("null");
}

std::string line(std::string_view agent_id, std::string_view session_field,
                 const platform::FileStamp& stamp) {
  std::string text(session_field);
  text += '\t';
  text += agent_id;
  text += '\t' + stamp.identity + '\t' + std::to_string(stamp.size) + '\t' +
          std::to_string(stamp.modified) + '\n';
  return text;
}

}  // namespace pelk

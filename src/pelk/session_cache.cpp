#include "pelk/session_cache.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelk/atomic_file.h"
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
  return nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

/// Whether `field` is a session field in the form session_field() writes:
/// null, or a JSON string that as_json_string() would write again as it is.
bool canonical(std::string_view field) {
  if (field == "null") return true;
  if (field.size() < 2 || field.front() != '"' || field.back() != '"') return false;
  const std::string_view inner = field.substr(1, field.size() - 2);
  bool plain = true;
  for (const char c : inner) plain &= c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
  if (plain) return true;
  const auto json = nlohmann::json::parse(field, nullptr, false);
  return json.is_string() && as_json_string(json.get_ref<const std::string&>()) == field;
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

}  // namespace

SessionCache::SessionCache(fs::path pelkery)
    : pelkery_(std::move(pelkery)), stamp_(platform::file_stamp(file())) {
  // The stamp first: should the file be replaced before it is read, the
  // stamp is the newer one's, which trusts fewer entries, never more.
}

std::optional<std::string> SessionCache::agent_of(std::string_view session_id) const {
  if (!stamp_ || platform::find_invalid_utf8(session_id)) return std::nullopt;
  // Every entry starts a line, and the header ends in a line feed.
  const std::string needle = "\n" + as_json_string(session_id) + "\t";
  // Searched piece by piece: the file holds a line for every agent, and
  // reading all of it into fresh memory would cost an agent's hook a page
  // fault for every 4 KiB of it.
  std::string window;
  bool header_read = false;
  std::optional<std::string> agent;
  const auto search = [&](std::string_view piece) {
    window.append(piece);
    if (!header_read) {
      if (window.size() < kHeader.size()) return true;
      if (!window.starts_with(kHeader)) return false;
      header_read = true;
    }
    const std::size_t at = window.find(needle);
    if (at == std::string::npos) {
      // What could be the start of the needle, cut by the end of the piece.
      window.erase(0, window.size() - std::min(window.size(), needle.size() - 1));
      return true;
    }
    const std::size_t start = at + needle.size();
    const std::size_t end = window.find_first_of("\t\n", start);
    if (end == std::string::npos) {
      window.erase(0, at);  // the agent id goes on in the next piece
      return true;
    }
    if (window[end] == '\t' && end != start) agent = window.substr(start, end - start);
    return false;
  };
  try {
    platform::read_file_in_pieces(file(), search);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;  // a cache that cannot be read knows nothing
  }
  return agent;
}

void SessionCache::parse() {
  parsed_ = true;
  if (auto text = read_if_readable(file())) {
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
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    Entry entry;
    entry.session = next_field(fields);
    const std::string_view agent = next_field(fields);
    entry.identity = next_field(fields);
    const bool whole = end != std::string_view::npos && canonical(entry.session) && !agent.empty() &&
                       number(next_field(fields), entry.size) &&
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
  const Entry& entry = found->second;
  if (entry.identity != now.identity || entry.size != now.size || entry.modified != now.modified ||
      entry.modified + kClockTick >= stamp_->modified) {
    return std::nullopt;
  }
  return entry.session;
}

void SessionCache::save(std::vector<std::string> lines) const {
  std::sort(lines.begin(), lines.end());
  std::string text(kHeader);
  for (const std::string& entry : lines) text += entry;
  if (text == text_) return;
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

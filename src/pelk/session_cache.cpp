#include "pelk/session_cache.h"

#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include "pelk/atomic_file.h"
#include "pelk/diagnostics.h"
#include "pelk/home.h"
#include "pelk/os.h"
#include "platform/files.h"

namespace pelk {
namespace fs = std::filesystem;
namespace {

nlohmann::json load(const fs::path& file) {
  // A new session's first lookup usually finds no cache. Asked first, so
  // that it throws nothing: the first exception in a static binary costs
  // milliseconds, while libgcc sorts the unwind tables of the whole program.
  std::error_code missing;
  if (!fs::exists(file, missing)) return nlohmann::json::object();
  std::string text;
  try {
    text = platform::read_file(file);
  } catch (const fs::filesystem_error&) {
    return nlohmann::json::object();  // usually just not written yet
  }
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    report("session cache", "ignoring malformed " + quote_value(platform::to_utf8(file)) +
                                "; the next lookup rewrites it");
    return nlohmann::json::object();
  }
  return json;
}

/// Whether every JSON writer emits `text` unchanged inside a string.
bool written_verbatim(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\' || c == '/') return false;
  }
  return true;
}

/// Whether the quote at `at` is one that starts or ends a string, that is
/// not escaped by an odd number of backslashes.
bool unescaped_quote(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') return false;
  std::size_t backslashes = 0;
  while (at > backslashes && text[at - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 0;
}

/// The start (the key's opening quote) of the first entry that begins in
/// [from, to), or npos.
std::size_t next_entry(std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t at = text.find("\",\"", from); at != std::string_view::npos && at + 2 < to;
       at = text.find("\",\"", at + 1)) {
    if (unescaped_quote(text, at)) return at + 2;
  }
  return std::string_view::npos;
}

struct Entry {
  std::string_view key;
  std::string_view value;
  std::size_t end;  ///< just past the value's closing quote
};

/// The entry whose key's opening quote is at `at`, when neither of its
/// strings holds an escape; else nothing.
std::optional<Entry> entry_at(std::string_view text, std::size_t at) {
  const std::size_t key_end = text.find('"', at + 1);
  if (key_end == std::string_view::npos || text.substr(key_end, 3) != "\":\"") return std::nullopt;
  const std::size_t value_end = text.find('"', key_end + 3);
  if (value_end == std::string_view::npos) return std::nullopt;
  const Entry entry{text.substr(at + 1, key_end - at - 1),
                    text.substr(key_end + 3, value_end - key_end - 3), value_end + 1};
  if (entry.key.find('\\') != std::string_view::npos ||
      entry.value.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  return entry;
}

/// The value of `key` in the text of a cache, found by bisection without
/// parsing the rest: save() writes one compact object whose keys stand in
/// ascending byte order (nlohmann::json keeps them in a std::map). Nothing
/// when the key is not found so, also in a file written some other way; the
/// caller then parses. A false hit costs nothing, since every hit is
/// confirmed against the agent's info.json.
std::optional<std::string> find_in_sorted(std::string_view text, const std::string& key) {
  if (!written_verbatim(key) || !text.starts_with("{\"") || !text.ends_with("\"}")) {
    return std::nullopt;
  }
  std::size_t low = 1;                 // an entry's start
  std::size_t high = text.size() - 1;  // an entry's start, or the closing brace
  while (low < high) {
    std::size_t at = next_entry(text, low + (high - low) / 2, high);
    if (at == std::string_view::npos) at = low;  // no entry starts past the middle
    const auto entry = entry_at(text, at);
    if (!entry) return std::nullopt;
    if (entry->key == key) return std::string(entry->value);
    if (entry->key < key) {
      low = entry->end + 1;  // past the comma
    } else if (at == low) {
      return std::nullopt;
    } else {
      high = at;
    }
  }
  return std::nullopt;
}

}  // namespace

SessionCache::SessionCache(fs::path pelkery) : pelkery_(std::move(pelkery)) {}

nlohmann::json& SessionCache::map() {
  if (!map_) map_ = load(file());
  return *map_;
}

std::optional<std::string> SessionCache::agent_of(const std::string& session_id) {
  // The cache holds an entry for every live agent. Parsing all of it on
  // every hook event would cost more than starting the process, with ten
  // thousand agents; a bisection over the mapped file reads a few pages.
  if (!map_) {
    auto hit = os::search_mapped_file(
        file(), [&session_id](std::string_view text) { return find_in_sorted(text, session_id); });
    if (hit) return hit;
  }
  const auto entry = map().find(session_id);
  if (entry == map().end() || !entry->is_string()) return std::nullopt;
  return entry->get<std::string>();
}

bool SessionCache::record(const std::string& session_id, const std::string& agent_id) {
  map();  // parsed first, so that the lookup below reads the map itself
  if (agent_of(session_id) == agent_id) return false;
  map()[session_id] = agent_id;
  return true;
}

void SessionCache::save() {
  forget_vanished_agents();
  replace_file(file(), map().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void SessionCache::forget_vanished_agents() {
  // An entry is only worth keeping while its agent exists; without this the
  // cache would grow with every agent ever started.
  nlohmann::json& map = this->map();
  for (auto entry = map.begin(); entry != map.end();) {
    std::error_code error;
    const bool keep = entry->is_string() && is_agent_name(entry->get_ref<const std::string&>()) &&
                      fs::is_directory(pelkery_ / path_from_utf8(entry->get<std::string>()), error);
    entry = keep ? std::next(entry) : map.erase(entry);
  }
}

}  // namespace pelk

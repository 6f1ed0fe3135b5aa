#include "pelk/session_cache.h"

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "pelk/atomic_file.h"
#include "pelk/diagnostics.h"
#include "pelk/home.h"
#include "platform/files.h"

namespace pelk {
namespace fs = std::filesystem;
namespace {

/// The cache's text, or nothing when there is no file to read.
std::optional<std::string> read_cache(const fs::path& file) {
  // A new session's first lookup usually finds no cache. Asked first, so
  // that it throws nothing: the first exception in a static binary costs
  // milliseconds, while libgcc sorts the unwind tables of the whole program.
  std::error_code missing;
  if (!fs::exists(file, missing)) return std::nullopt;
  try {
    return platform::read_file(file);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;  // usually just not written yet
  }
}

nlohmann::json load(const fs::path& file) {
  const auto text = read_cache(file);
  if (!text) return nlohmann::json::object();
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    report("session cache", "ignoring malformed " + quote_value(platform::to_utf8(file)) +
                                "; the next lookup rewrites it");
    return nlohmann::json::object();
  }
  return json;
}

/// Parses a cache's text, keeping nothing but the string value of one key
/// of the top-level object; parsing stops there. Building the whole map
/// would cost allocations for every agent on every hook event, about as
/// much again as the parse itself.
class EntryFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit EntryFinder(const std::string& key) : key_(key) {}

  std::optional<std::string> found;

  bool key(string_t& name) override {
    matched_ = top_is_object_ && depth_ == 1 && name == key_;
    return true;
  }
  bool string(string_t& value) override {
    if (!matched_) return true;
    found = std::move(value);
    return false;  // done
  }
  bool start_object(std::size_t) override { return enter(true); }
  bool start_array(std::size_t) override { return enter(false); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;  // not a cache; the caller finds nothing
  }

 private:
  bool enter(bool is_object) {
    if (depth_++ == 0) top_is_object_ = is_object;
    matched_ = false;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  bool other() {
    matched_ = false;
    return true;
  }

  const std::string& key_;
  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  bool matched_ = false;  ///< the last key read was key_, in the top-level object
};

}  // namespace

SessionCache::SessionCache(fs::path pelkery) : pelkery_(std::move(pelkery)) {}

nlohmann::json& SessionCache::map() {
  if (!map_) map_ = load(file());
  return *map_;
}

std::optional<std::string> SessionCache::agent_of(const std::string& session_id) {
  if (!map_) {
    const auto text = read_cache(file());
    if (!text) return std::nullopt;
    EntryFinder finder(session_id);
    nlohmann::json::sax_parse(*text, &finder);
    return finder.found;
  }
  const auto entry = map_->find(session_id);
  if (entry == map_->end() || !entry->is_string()) return std::nullopt;
  return entry->get<std::string>();
}

bool SessionCache::record(const std::string& session_id, const std::string& agent_id) {
  map();  // parsed whole first, since save() writes all of it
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
    const auto agent = entry->is_string()
                           ? agent_dir(pelkery_, entry->get_ref<const std::string&>())
                           : std::nullopt;
    const bool keep = agent && fs::is_directory(agent->path, error);
    entry = keep ? std::next(entry) : map.erase(entry);
  }
}

}  // namespace pelk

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
#include "pelk/json_member.h"
#include "platform/files.h"

namespace pelk {
namespace fs = std::filesystem;
namespace {

nlohmann::json load(const fs::path& file) {
  const auto text = read_if_readable(file);
  if (!text) return nlohmann::json::object();
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    report("session cache", "ignoring malformed " + quote_value(platform::to_utf8(file)) +
                                "; the next lookup rewrites it");
    return nlohmann::json::object();
  }
  return json;
}

}  // namespace

SessionCache::SessionCache(fs::path pelkery) : pelkery_(std::move(pelkery)) {}

nlohmann::json& SessionCache::map() {
  if (!map_) map_ = load(file());
  return *map_;
}

std::optional<std::string> SessionCache::agent_of(const std::string& session_id) {
  if (!map_) {
    const auto text = read_if_readable(file());
    if (!text) return std::nullopt;
    // Only the one entry: building the whole map would cost allocations for
    // every agent on every hook event. A hit is confirmed by the caller.
    return top_level_string(*text, session_id, MemberScan::kFirst);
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

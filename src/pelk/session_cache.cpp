#include "pelk/session_cache.h"

#include <chrono>
#include <iterator>
#include <random>
#include <system_error>
#include <utility>

#include "pelk/home.h"
#include "pelk/os.h"
#include "platform/files.h"

namespace pelk {
namespace fs = std::filesystem;
namespace {

nlohmann::json load(const fs::path& file) {
  std::string text;
  try {
    text = platform::read_file(file);
  } catch (const fs::filesystem_error&) {
    return nlohmann::json::object();  // usually just not written yet
  }
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return nlohmann::json::object();
  return json;
}

std::uint64_t random_number() noexcept {
  try {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  } catch (...) {
    // No entropy source: the pid already tells concurrent writers apart, the
    // clock only has to separate one process's successive attempts.
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

/// A name in `pelkery` that no other writer uses. It starts with a dot, so
/// the agent scan skips it even if we die before the rename.
fs::path temporary_name(const fs::path& pelkery) {
  return pelkery / (".session-cache." + std::to_string(os::process_id()) + "-" +
                    std::to_string(random_number()) + ".tmp");
}

/// Removes a temporary file unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove(path_, ignored);
  }
  const fs::path& path() const noexcept { return path_; }
  void release() noexcept { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

SessionCache::SessionCache(fs::path pelkery) : pelkery_(std::move(pelkery)), map_(load(file())) {}

std::optional<std::string> SessionCache::agent_of(const std::string& session_id) const {
  const auto entry = map_.find(session_id);
  if (entry == map_.end() || !entry->is_string()) return std::nullopt;
  return entry->get<std::string>();
}

bool SessionCache::record(const std::string& session_id, const std::string& agent_id) {
  if (agent_of(session_id) == agent_id) return false;
  map_[session_id] = agent_id;
  return true;
}

void SessionCache::save() {
  forget_vanished_agents();
  TemporaryFile temporary(temporary_name(pelkery_));
  platform::write_file(temporary.path(),
                       map_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // rename replaces the target in one step on POSIX and, through
  // MoveFileEx with MOVEFILE_REPLACE_EXISTING, on Windows.
  fs::rename(temporary.path(), file());
  temporary.release();
}

void SessionCache::forget_vanished_agents() {
  // An entry is only worth keeping while its agent exists; without this the
  // cache would grow with every agent ever started.
  for (auto entry = map_.begin(); entry != map_.end();) {
    std::error_code error;
    const bool keep = entry->is_string() && is_agent_name(entry->get_ref<const std::string&>()) &&
                      fs::is_directory(pelkery_ / path_from_utf8(entry->get<std::string>()), error);
    entry = keep ? std::next(entry) : map_.erase(entry);
  }
}

}  // namespace pelk

#include "pelk/no_agent_memo.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "pelk/atomic_file.h"
#include "pelk/home.h"
#include "platform/files.h"
#include "platform/text.h"

namespace pelk {
namespace fs = std::filesystem;
namespace {

// A file system's clock may be coarse (two seconds on FAT), so a write
// right after the state was taken could leave a stamp as it was. A state in
// which some info.json was written less than this long ago is therefore
// never remembered; any later write then gives a later stamp.
constexpr std::int64_t kSettledNanoseconds = 2'000'000'000;

// A host may open many sessions while the agents stay as they are; the
// oldest are forgotten first.
constexpr std::size_t kSessionsKept = 256;

std::int64_t now_nanoseconds() {
  // Since C++20 the system clock's epoch is the Unix epoch everywhere.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
}

}  // namespace

NoAgentMemo::NoAgentMemo(const fs::path& pelkery) : file_(pelkery / ".no-agent-sessions") {
  const std::int64_t settled_before = now_nanoseconds() - kSettledNanoseconds;
  std::error_code error;
  fs::directory_iterator entry(pelkery, error);
  bool settled = true;
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    const auto name = agent_name_of(entry->path());
    if (!name) continue;  // the scan passes it by as well
    const auto stamp = platform::file_stamp(entry->path() / "info.json");
    agents_ += *name;
    if (stamp) {
      agents_ += "\t" + stamp->identity + "\t" + std::to_string(stamp->size) + "\t" +
                 std::to_string(stamp->modified);
      settled = settled && stamp->modified < settled_before;
    }
    agents_ += "\n";
  }
  settled_ = settled && !error;
}

bool NoAgentMemo::knows(std::string_view session_id) {
  if (!settled_) return false;
  const std::optional<std::string> text = read_if_readable(file_);
  if (!text) return false;
  stored_ = nlohmann::json::parse(*text, nullptr, false);
  const nlohmann::json& stored = *stored_;
  if (!stored.is_object() || stored.value("agents", nlohmann::json()) != agents_) return false;
  const auto sessions = stored.find("sessions");
  if (sessions == stored.end() || !sessions->is_array()) return false;
  for (const nlohmann::json& known : *sessions) {
    if (known.is_string() && known.get_ref<const std::string&>() == session_id) return true;
  }
  return false;
}

void NoAgentMemo::remember(std::string_view session_id) noexcept {
  // JSON holds only UTF-8; an id from PELK_SESSION_ID that is not is just
  // not remembered.
  if (!settled_ || platform::find_invalid_utf8(session_id)) return;
  try {
    nlohmann::json sessions = nlohmann::json::array();
    if (stored_ && stored_->is_object() && stored_->value("agents", nlohmann::json()) == agents_) {
      const auto known = stored_->find("sessions");
      if (known != stored_->end() && known->is_array()) sessions = *known;
    }
    sessions.push_back(session_id);
    if (sessions.size() > kSessionsKept) {
      sessions.erase(sessions.begin(), sessions.end() - kSessionsKept);
    }
    const nlohmann::json memo = {{"agents", agents_}, {"sessions", std::move(sessions)}};
    replace_file(file_, memo.dump());
  } catch (...) {
    // The next check in this session scans again, as if nothing were known.
  }
}

}  // namespace pelk

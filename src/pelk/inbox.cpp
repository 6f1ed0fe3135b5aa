#include "pelk/inbox.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>

namespace pelk {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kHeader = "__REPLY_TO__:";

}  // namespace

bool is_message_file_name(const fs::path& name) {
  // path::extension() already gives nothing for ".msg" and "..", and the
  // comparison is case-sensitive, as writers name files with lower case.
  return name.extension() == fs::path(".msg");
}

std::vector<fs::path> list_message_files(const fs::path& inbox) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::directory_iterator entry(inbox, error);
  if (error == std::errc::no_such_file_or_directory) return files;
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    if (is_message_file_name(entry->path().filename())) files.push_back(entry->path());
  }
  if (error) throw fs::filesystem_error("cannot list the inbox", inbox, error);
  std::sort(files.begin(), files.end());
  return files;
}

bool header_may_follow(std::string_view content) noexcept {
  return content.size() < kHeader.size() && kHeader.starts_with(content);
}

namespace {

using Clock = std::chrono::system_clock;

Clock::time_point last_write(const platform::FileStamp& stamp) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(stamp.modified)));
}

/// One file as watched: its stamp, and since when it has had that stamp.
struct Watched {
  platform::FileStamp stamp;
  Clock::time_point since;
};

/// When `file` counts as whole unless it changes: kInboxQuiet after its
/// last write, or, when that lies ahead of the clock, after it was first
/// seen as it is.
Clock::time_point whole_at(const Watched& file, Clock::time_point now) {
  const Clock::time_point written = last_write(file.stamp);
  return (written <= now ? written : file.since) + kInboxQuiet;
}

}  // namespace

std::map<fs::path, platform::FileStamp> whole_inbox_files(const std::vector<fs::path>& files) {
  const Clock::time_point start = Clock::now();
  std::map<fs::path, Watched> waiting;
  for (const fs::path& file : files) {
    if (auto stamp = platform::file_stamp(file)) waiting.emplace(file, Watched{*stamp, start});
  }
  std::map<fs::path, platform::FileStamp> whole;
  for (Clock::time_point now = start;; now = Clock::now()) {
    Clock::time_point next = Clock::time_point::max();
    for (auto entry = waiting.begin(); entry != waiting.end();) {
      const Clock::time_point at = whole_at(entry->second, now);
      if (at <= now) {
        whole.emplace(entry->first, entry->second.stamp);
        entry = waiting.erase(entry);
        continue;
      }
      next = std::min(next, at);
      ++entry;
    }
    if (waiting.empty() || next > start + kMostInboxWait) break;
    std::this_thread::sleep_until(next);
    now = Clock::now();
    for (auto entry = waiting.begin(); entry != waiting.end();) {
      const auto stamp = platform::file_stamp(entry->first);
      if (!stamp) {
        entry = waiting.erase(entry);
        continue;
      }
      if (*stamp != entry->second.stamp) entry->second = Watched{*stamp, now};
      ++entry;
    }
  }
  return whole;
}

std::string inbox_file_version(const platform::FileStamp& stamp) {
  return stamp.identity + " " + std::to_string(stamp.size) + " " + std::to_string(stamp.modified);
}

std::string inbox_file_key(const fs::path& file) {
  const fs::path::string_type name = file.filename().native();
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string key;
  for (const auto unit : name) {
    // Every code unit whole: one byte on POSIX, two on Windows.
    auto value = static_cast<std::make_unsigned_t<std::decay_t<decltype(unit)>>>(unit);
    for (int shift = static_cast<int>(sizeof(unit)) * 8 - 4; shift >= 0; shift -= 4) {
      key += kDigits[(value >> shift) & 0xf];
    }
  }
  return key;
}

std::optional<Message> parse_message_file(std::string_view content) {
  if (!content.starts_with(kHeader)) return std::nullopt;
  const std::size_t line_end = content.find('\n');
  std::string_view sender = content.substr(kHeader.size(), line_end - kHeader.size());
  // A writer on Windows may end the header line with CR LF.
  if (sender.ends_with('\r')) sender.remove_suffix(1);
  const std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : content.substr(line_end + 1);
  return Message{.sender = std::string(sender), .body = std::string(body)};
}

}  // namespace pelk

#include "pelk/inbox.h"

#include <algorithm>
#include <string_view>
#include <system_error>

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

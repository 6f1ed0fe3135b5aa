#include "failure_report.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/files.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

/// An argument as one word: quoted when it is empty or holds white space or
/// a quote. Backslashes stay as they are, since they separate Windows paths.
std::string shown_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string command_line(const fs::path& program, const std::vector<std::string>& args) {
  std::string line = shown_argument(platform::to_utf8(program));
  for (const std::string& arg : args) line += " " + shown_argument(arg);
  return line;
}

/// One captured output: its size, then its text line by line behind a bar,
/// so leading and trailing spaces stay visible.
void append_output(std::string& text, std::string_view name, const CutText& output) {
  text += "     ";
  text += name;
  const std::size_t size = output.shown.size() + output.left_out;
  if (size == 0) {
    text += ": empty\n";
    return;
  }
  text += ": " + std::to_string(size) + " bytes";
  if (output.left_out != 0) {
    text += ", the first " + std::to_string(output.shown.size()) + " shown, " +
            std::to_string(output.left_out) + " left out";
  }
  text += "\n";
  std::string_view rest = output.shown;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    text += "       | ";
    text += rest.substr(0, end);
    text += "\n";
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
}

std::string relative_text(const fs::path& path, const fs::path& root) {
  const std::u8string text = path.lexically_relative(root).generic_u8string();
  return std::string(text.begin(), text.end());
}

/// "directory", "file, N bytes", and so on, without following a link.
std::string kind_of(const fs::directory_entry& entry) {
  std::error_code error;
  const fs::file_status status = entry.symlink_status(error);
  if (error) return "unknown: " + error.message();
  switch (status.type()) {
    case fs::file_type::directory:
      return "directory";
    case fs::file_type::symlink:
      return "symbolic link";
    case fs::file_type::regular: {
      const std::uintmax_t size = entry.file_size(error);
      if (error) return "file, size unknown: " + error.message();
      return "file, " + std::to_string(size) + " bytes";
    }
    default:
      return "other";
  }
}

}  // namespace

CutText cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {std::string(text), 0};
  std::size_t end = limit;
  // Back up over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return {std::string(text.substr(0, end)), text.size() - end};
}

std::string list_tree(const fs::path& root, std::size_t max_entries) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    entries.emplace_back(relative_text(it->path(), root), kind_of(*it));
  }
  std::sort(entries.begin(), entries.end());
  std::string text = std::to_string(entries.size()) + " entries\n";
  const std::size_t shown = std::min(entries.size(), max_entries);
  for (std::size_t i = 0; i < shown; ++i) {
    text += "  " + entries[i].first + " (" + entries[i].second + ")\n";
  }
  if (shown < entries.size()) {
    text += "  ... and " + std::to_string(entries.size() - shown) + " more\n";
  }
  if (error) text += "  (the listing stopped: " + error.message() + ")\n";
  return text;
}

void FailureReport::add_run(const fs::path& program, const std::vector<std::string>& args,
                            std::int32_t exit_status, std::string_view out, std::string_view err) {
  runs_.push_back({.command = command_line(program, args),
                   .exit_status = exit_status,
                   .out = cut_text(out, kShownBytes),
                   .err = cut_text(err, kShownBytes),
                   .failure = {}});
}

void FailureReport::add_failed_run(const fs::path& program, const std::vector<std::string>& args,
                                   std::string_view error) {
  runs_.push_back({.command = command_line(program, args),
                   .exit_status = std::nullopt,
                   .out = {},
                   .err = {},
                   .failure = std::string(error)});
}

void FailureReport::list_home(const fs::path& home) {
  home_listing_ = list_tree(home, kListedEntries);
}

std::string FailureReport::text() const {
  std::string text = runs_.empty() ? "tool runs: none\n" : "tool runs:\n";
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    const Run& run = runs_[i];
    text += "  " + std::to_string(i + 1) + ". " + run.command + "\n";
    if (!run.exit_status) {
      text += "     did not finish: " + run.failure + "\n";
      continue;
    }
    text += "     exit status: " + std::to_string(*run.exit_status) + "\n";
    append_output(text, "stdout", run.out);
    append_output(text, "stderr", run.err);
  }
  text += "isolated home: " + home_listing_.value_or("not listed\n");
  return text;
}

}  // namespace hook_chain

#include "failure_report.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/sqlite.h"
#include "platform/text.h"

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

/// How many bytes the first `count` characters of `text` take; `text` must
/// be valid UTF-8.
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < count && end < text.size(); ++i) {
    ++end;  // the lead byte
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return end;
}

/// `bytes` as a JSON string of at most kShownCharacters characters, with
/// "..." after the closing quote when cut. Decoded first, so that an invalid
/// byte counts as the one U+FFFD it shows as and the cut never splits one.
std::string shown_text(std::string_view bytes) {
  const std::string text = platform::decode_utf8_lossy(bytes);
  const std::size_t end = prefix_bytes(text, kShownCharacters);
  // The text is valid UTF-8 by now; replace only makes sure dump never throws.
  std::string shown = nlohmann::json(text.substr(0, end))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (end < text.size()) shown += "...";
  return shown;
}

/// Column `index` as a number when it holds an integer and as text when not:
/// a flag stored as '1' or 1.0 is just what a reader of a failed drain hunts.
std::string shown_value(const platform::Statement& row, int index) {
  try {
    return std::to_string(row.column_int64(index));
  } catch (const platform::SqliteError&) {
    return shown_text(row.column_text(index));
  }
}

std::string counted(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

/// The rest of a spool's header line and its rows; throws whatever reading
/// it throws.
std::string spool_rows(const fs::path& path, std::size_t max_rows) {
  // The wrapper creates a missing file, and a report must leave the home as
  // the test left it.
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) {
    throw std::runtime_error("no longer a regular file");
  }
  platform::Database db(path);
  platform::Statement row =
      db.prepare("SELECT id, from_id, delivered, body FROM messages ORDER BY id");
  std::string lines;
  std::size_t count = 0;
  for (; row.step(); ++count) {
    if (count >= max_rows) continue;  // still stepped, to count them
    lines += "  id " + shown_value(row, 0) + ", from_id " + shown_text(row.column_text(1)) +
             ", delivered " + shown_value(row, 2) + ", body " + shown_text(row.column_text(3)) +
             "\n";
  }
  if (count > max_rows) lines += "  ... and " + counted(count - max_rows, "more row") + "\n";
  return counted(count, "row") + "\n" + lines;
}

std::string spool_rows_or_error(const fs::path& path, std::size_t max_rows) noexcept {
  try {
    return spool_rows(path, max_rows);
  } catch (const std::exception& error) {
    return std::string("cannot read: ") + error.what() + "\n";
  } catch (...) {
    return "cannot read: an exception that is not a std::exception\n";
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

std::string list_spools(const fs::path& root, std::size_t max_rows) {
  std::vector<std::pair<std::string, fs::path>> spools;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  // A walk that stops is not reported again: list_tree walked the same tree
  // just before and said so.
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code kind_error;
    if (it->path().filename() == "spool.db" &&
        it->symlink_status(kind_error).type() == fs::file_type::regular) {
      spools.emplace_back(relative_text(it->path(), root), it->path());
    }
  }
  std::sort(spools.begin(), spools.end());
  std::string text;
  for (const auto& [name, path] : spools) {
    text += "spool " + name + ": " + spool_rows_or_error(path, max_rows);
  }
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
  home_listings_.push_back(list_tree(home, kListedEntries) + list_spools(home, kShownRows));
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
  if (home_listings_.empty()) text += "isolated home: not listed\n";
  for (const std::string& listing : home_listings_) text += "isolated home: " + listing;
  return text;
}

}  // namespace hook_chain

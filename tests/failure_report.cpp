#include "failure_report.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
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

/// The home a run was made in: the last HOME its environment sets, else
/// the last USERPROFILE, for a run as a Windows host makes it, without HOME.
std::optional<fs::path> home_of(const std::vector<std::pair<std::string, std::string>>& env) {
  for (const std::string_view name : {"HOME", "USERPROFILE"}) {
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
      if (it->first == name) return fs::path(std::u8string(it->second.begin(), it->second.end()));
    }
  }
  return std::nullopt;
}

/// The environment as the words of `env`, each after a space.
std::string assignments(const std::vector<std::pair<std::string, std::string>>& env) {
  std::string words;
  for (const auto& [name, value] : env) words += " " + shell_word(name) + "=" + shell_word(value);
  return words;
}

std::string command_line(const fs::path& program, const std::vector<std::string>& args) {
  std::string line = shown_argument(platform::to_utf8(program));
  for (const std::string& arg : args) line += " " + shown_argument(arg);
  return line;
}

/// `shown` line by line behind a bar, so leading and trailing spaces stay
/// visible.
void append_lines(std::string& text, std::string_view shown) {
  while (!shown.empty()) {
    const std::size_t end = shown.find('\n');
    text += "       | ";
    text += shown.substr(0, end);
    text += "\n";
    shown = end == std::string_view::npos ? std::string_view() : shown.substr(end + 1);
  }
}

/// One captured output: its size, then its text.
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
  append_lines(text, output.shown);
}

/// One captured output cut at both ends: its size, its first lines, how much
/// was left out between, and its last lines.
void append_output(std::string& text, std::string_view name, const EndsText& output) {
  if (output.left_out == 0) {
    append_output(text, name, CutText{output.head + output.tail, 0});
    return;
  }
  text += "     ";
  text += name;
  text += ": " + std::to_string(output.head.size() + output.left_out + output.tail.size()) +
          " bytes, the first " + std::to_string(output.head.size()) + " and the last " +
          std::to_string(output.tail.size()) + " shown\n";
  append_lines(text, output.head);
  text += "       ... " + std::to_string(output.left_out) + " bytes left out\n";
  append_lines(text, output.tail);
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

CutText cut_lines(std::string_view text, std::size_t limit, std::size_t max_lines) {
  CutText cut = cut_text(text, limit);
  std::size_t end = 0;
  for (std::size_t line = 0; line < max_lines && end < cut.shown.size(); ++line) {
    const std::size_t feed = cut.shown.find('\n', end);
    end = feed == std::string::npos ? cut.shown.size() : feed + 1;
  }
  cut.left_out += cut.shown.size() - end;
  cut.shown.resize(end);
  return cut;
}

EndsText cut_ends(std::string_view text, std::size_t limit, std::size_t max_lines) {
  CutText head = cut_lines(text, limit, max_lines);
  const std::string_view rest = text.substr(head.shown.size());
  std::size_t start = rest.size() > limit ? rest.size() - limit : 0;
  // On to the start of the next whole character.
  while (start < rest.size() && (static_cast<unsigned char>(rest[start]) & 0xC0) == 0x80) ++start;
  // Back from the end over max_lines line feeds; the one that ends the last
  // line starts no line of its own.
  std::size_t begin = rest.size();
  if (begin > start && rest[begin - 1] == '\n') --begin;
  std::size_t lines = 0;
  while (lines < max_lines) {
    const std::size_t feed = begin > start ? rest.rfind('\n', begin - 1) : std::string_view::npos;
    if (feed == std::string_view::npos || feed < start) break;
    begin = feed;
    ++lines;
  }
  std::size_t from = start;
  if (max_lines == 0) {
    from = rest.size();
  } else if (lines == max_lines) {
    from = begin + 1;
  }
  return {std::move(head.shown), from, std::string(rest.substr(from))};
}

std::string shell_word(std::string_view text) {
  constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./:=@%+,";
  if (!text.empty() && text.find_first_not_of(kPlain) == std::string_view::npos) {
    return std::string(text);
  }
  std::string word = "'";
  for (const char c : text) {
    // A single-quoted word cannot hold a quote: close it, add an escaped
    // quote, open it again.
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

std::string payload_event(std::string_view input) {
  const nlohmann::json payload = nlohmann::json::parse(input, nullptr, false);
  // JSON by its grammar may still be more than this reader takes: a lone
  // surrogate escape, or nesting past its depth. Say so rather than call
  // the input broken, since a tool must take it.
  if (payload.is_discarded()) {
    return "unknown: the input is not JSON, or holds what this report's reader refuses (a lone "
           "surrogate escape, or deep nesting)";
  }
  if (!payload.is_object()) return "none, the input is not a JSON object";
  const auto name = payload.find("hook_event_name");
  if (name == payload.end()) return "no hook_event_name, which a tool must read as PostToolUse";
  if (!name->is_string()) {
    return "hook_event_name is " +
           name->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ", not a string";
  }
  return name->get<std::string>();
}

fs::path input_file(const fs::path& home, std::size_t number) {
  fs::path file = home;
  file += ".run-" + std::to_string(number) + ".stdin";
  return file;
}

std::string list_tree(const fs::path& root, std::size_t max_entries) {
  struct Entry {
    std::string path;
    std::string kind;
    bool is_directory;
  };
  std::vector<Entry> entries;
  std::set<std::string> parents;  // directories that hold an entry
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code kind_error;
    Entry entry{relative_text(it->path(), root), kind_of(*it),
                it->symlink_status(kind_error).type() == fs::file_type::directory};
    const std::size_t slash = entry.path.rfind('/');
    if (slash != std::string::npos) parents.insert(entry.path.substr(0, slash));
    entries.push_back(std::move(entry));
  }
  std::erase_if(entries, [&](const Entry& entry) {
    return entry.is_directory && parents.contains(entry.path);
  });
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  std::string text = std::to_string(entries.size()) + " entries\n";
  const std::size_t shown = std::min(entries.size(), max_entries);
  for (std::size_t i = 0; i < shown; ++i) {
    text += "  " + entries[i].path + " (" + entries[i].kind + ")\n";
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

FailureReport::FailureReport(std::string keep_option) : keep_option_(std::move(keep_option)) {}

void FailureReport::add_run(const RunRecord& run, std::int32_t exit_status, std::string_view out,
                            std::string_view err) {
  add(run, exit_status, out, err, {});
}

void FailureReport::add_failed_run(const RunRecord& run, std::string_view error) {
  add(run, std::nullopt, {}, {}, error);
}

void FailureReport::add(const RunRecord& record, std::optional<std::int32_t> exit_status,
                        std::string_view out, std::string_view err, std::string_view failure) {
  runs_.push_back({.program = record.program,
                   .args = record.args,
                   .env = record.env,
                   .env_removals = record.env_removals,
                   .input = std::string(record.input),
                   .output_closed = record.output_closed,
                   .exit_status = exit_status,
                   .out = cut_lines(out, kShownBytes, kShownLines),
                   .err = cut_ends(err, kShownBytes, kShownLines),
                   .failure = std::string(failure),
                   .input_error = {}});
  if (const auto home = home_of(runs_.back().env); home && is_kept(*home)) {
    write_input(runs_.size() - 1);
  }
}

void FailureReport::list_home(const fs::path& home) {
  home_listings_.emplace_back(home,
                              list_tree(home, kListedEntries) + list_spools(home, kShownRows));
}

void FailureReport::keep_home(const fs::path& home) {
  if (is_kept(home)) return;
  kept_homes_.push_back(home);
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (home_of(runs_[i].env) == home) write_input(i);
  }
}

bool FailureReport::is_kept(const fs::path& home) const {
  return std::find(kept_homes_.begin(), kept_homes_.end(), home) != kept_homes_.end();
}

void FailureReport::write_input(std::size_t index) noexcept {
  Run& run = runs_[index];
  try {
    platform::write_file(input_file(*home_of(run.env), index + 1), run.input);
  } catch (const std::exception& error) {
    run.input_error = error.what();
  } catch (...) {
    run.input_error = "an exception that is not a std::exception";
  }
}

std::string FailureReport::run_text(std::size_t index) const {
  const Run& run = runs_[index];
  std::string text =
      "  " + std::to_string(index + 1) + ". " + command_line(run.program, run.args) + "\n";
  text += "     environment:" + (run.env.empty() ? " nothing set" : assignments(run.env));
  if (!run.env_removals.empty()) {
    text += ", and unset:";
    for (const std::string& name : run.env_removals) text += " " + name;
  }
  text += "\n";
  if (!run.args.empty() && run.args.front().starts_with("hook-")) {
    text += "     event: " + payload_event(run.input) + "\n";
  }
  append_output(text, "stdin",
                cut_lines(platform::decode_utf8_lossy(run.input), kShownBytes, kShownLines));
  if (run.exit_status) {
    text += "     exit status: " + std::to_string(*run.exit_status) + "\n";
    if (run.output_closed) {
      text += "     stdout: a pipe whose reader was gone before the tool wrote\n";
    } else {
      append_output(text, "stdout", run.out);
    }
    append_output(text, "stderr", run.err);
  } else {
    text += "     did not finish: " + run.failure + "\n";
  }
  const std::optional<fs::path> home = home_of(run.env);
  if (!home) return text;
  const bool kept = is_kept(*home);
  text += kept || keep_option_.empty() ? "     run again:"
                                       : "     run again, after a run with " + keep_option_ + ":";
  text += " env";
  for (const std::string& name : run.env_removals) text += " -u " + shell_word(name);
  text += assignments(run.env) + " " + shell_word(platform::to_utf8(run.program));
  for (const std::string& arg : run.args) text += " " + shell_word(arg);
  text += " < " + shell_word(platform::to_utf8(input_file(*home, index + 1)));
  // A reader that is gone at once, as near as a shell line gets to it.
  text += run.output_closed ? " | true\n" : "\n";
  if (!run.input_error.empty()) {
    text += "     (its input file could not be written: " + run.input_error + ")\n";
  }
  return text;
}

std::string FailureReport::text() const {
  std::string text = runs_.empty() ? "tool runs: none\n" : "tool runs:\n";
  const std::size_t count = runs_.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (count > 2 * kShownRunsAtEachEnd && i == kShownRunsAtEachEnd) {
      text += "  ... " + counted(count - 2 * kShownRunsAtEachEnd, "run") + " left out\n";
      i = count - kShownRunsAtEachEnd;
    }
    text += run_text(i);
  }
  if (home_listings_.empty()) text += "isolated home: not listed\n";
  for (const auto& [home, listing] : home_listings_) {
    text += "isolated home: ";
    if (is_kept(home)) text += "kept at " + platform::to_utf8(home) + ", ";
    text += listing;
  }
  return text;
}

}  // namespace hook_chain

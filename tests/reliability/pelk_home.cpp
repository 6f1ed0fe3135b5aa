/*
 * Starts pelk as a child process inside an isolated home and turns what it leaves behind into
 * values a test can compare. The run helpers all go through AgentHome::run, which settles the
 * child's environment and captures its exit status and both output streams. Captured standard
 * output then passes through shown_messages, which parses the JSON and the message markup inside
 * it and throws on any other shape; bodies_shown and is_complete_reply build on that. Separately,
 * snapshot flattens a directory tree into sorted text, so that two states can be compared as
 * strings.
 */
#include "pelk_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "tool_paths.h"

namespace reliability {
namespace {

// Decodes in one pass and never rescans its own output, so text that was escaped twice loses one
// level only: "&amp;lt;" gives '&' from the first five characters, then copies "lt;", ending as
// "&lt;" and not '<'. An ampersand that starts none of the four entities is copied as it is.
std::string unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto entity = std::find_if(std::begin(kEntities), std::end(kEntities), [&](auto& e) {
      return text.substr(pos).starts_with(e.first);
    });
    if (entity == std::end(kEntities)) {
      out += text[pos++];
    } else {
      out += entity->second;
      pos += entity->first.size();
    }
  }
  return out;
}

// Counts matches that do not overlap. `part` must not be empty: the search would then find the
// same position for ever.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(part); pos != std::string_view::npos;
       pos = text.find(part, pos + part.size())) {
    ++count;
  }
  return count;
}

/// The value of attribute `name` in an open tag, unescaped; empty when absent.
std::string attribute(std::string_view tag, std::string_view name) {
  // The leading space keeps a name from matching the tail of a longer one, as "file" would in
  // "profile".
  const std::string key = " " + std::string(name) + "=\"";
  const std::size_t start = tag.find(key);
  if (start == std::string_view::npos) return {};
  const std::size_t value = start + key.size();
  return unescape(tag.substr(value, tag.find('"', value) - value));
}

Shown parse_element(std::string_view tag, std::string_view content) {
  Shown shown{.sender = attribute(tag, "from"),
              .body = {},
              .truncated = attribute(tag, "truncated") == "true",
              .file = attribute(tag, "file")};
  // Cuts at the last note, so a body that quotes such a note itself keeps its own text. Without a
  // note, rfind gives npos and the content stays whole.
  if (shown.truncated) content = content.substr(0, content.rfind("\n[truncated: "));
  shown.body = unescape(content);
  return shown;
}

/// The message elements of an additionalContext text.
std::vector<Shown> parse_context(std::string_view context) {
  if (occurrences(context, "<pelk_messages>") != 1 || occurrences(context, "</pelk_messages>") != 1)
    throw std::runtime_error("not exactly one pelk_messages element");
  std::vector<Shown> shown;
  constexpr std::string_view kOpen = "<message ", kClose = "</message>";
  for (std::size_t pos = context.find(kOpen); pos != std::string_view::npos;
       pos = context.find(kOpen, pos)) {
    const std::size_t tag_end = context.find('>', pos);
    const std::size_t end = context.find(kClose, tag_end);
    // Checked before either position is used: a missing '>' makes tag_end npos, and the search
    // from there gives npos too.
    if (tag_end == std::string_view::npos || end == std::string_view::npos)
      throw std::runtime_error("an unclosed message element");
    shown.push_back(parse_element(context.substr(pos, tag_end + 1 - pos),
                                  context.substr(tag_end + 1, end - tag_end - 1)));
    pos = end + kClose.size();
  }
  return shown;
}

}  // namespace

fs::path pelk() { return fs::path(kPelkNative); }
fs::path pelk_stop_points() { return fs::path(kPelkStopPointsNative); }

AgentHome::AgentHome() : home_("pelk-reliability-") { home_.add_agent(agent_id(), session_id()); }

PelkRun AgentHome::run(const PelkRunOptions& options) const {
  platform::SpawnOptions spawn{.program = options.program,
                               .args = options.args,
                               .env_overrides = {},
                               .env_removals = {"PELK_SESSION_ID", "PELK_STOP_AT", "PELK_FAIL_AT"}};
  if (options.home_variables) {
    spawn.env_overrides = home_.environment();
  } else {
    spawn.env_removals.insert(spawn.env_removals.end(), {"HOME", "USERPROFILE", "QOR_HOME"});
  }
  spawn.env_overrides.insert(spawn.env_overrides.end(), options.env.begin(), options.env.end());
  platform::RunResult result = platform::run(spawn, options.input);
  return {result.exit_status, std::move(result.output.out), std::move(result.output.err)};
}

PelkRun AgentHome::hook_check(const fs::path& program, Env env) const {
  // The run's input is only a view, so this string has to live until run returns.
  const std::string payload = nlohmann::json{{"session_id", session_id()}}.dump();
  return run({.program = program, .args = {"hook-check"}, .input = payload, .env = std::move(env)});
}

PelkRun AgentHome::deliver(std::string_view agent_id, std::string_view sender,
                           std::string_view body, const fs::path& program, Env env) const {
  return run({.program = program,
              .args = {"deliver", std::string(agent_id), std::string(sender)},
              .input = body,
              .env = std::move(env)});
}

// Looks at the inbox's own entries only, by their last extension: "1-1.msg" counts, "1-1.msg.tmp"
// does not. Throws when `inbox` is missing or is no directory.
std::size_t inbox_files(const fs::path& inbox) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(inbox))
    count += entry.path().extension() == ".msg";
  return count;
}

std::vector<Shown> shown_messages(std::string_view out) {
  const std::string text = platform::decode_utf8_lossy(out);
  if (platform::trim_white_space(text).empty()) return {};
  try {
    const auto reply = nlohmann::json::parse(text);
    // A second top-level key is refused here; a second JSON object after the first already fails
    // in parse.
    if (!reply.is_object() || reply.size() != 1) throw std::runtime_error("not one object");
    return parse_context(reply.at("hookSpecificOutput").at("additionalContext").get<std::string>());
  } catch (const std::exception& e) {
    // Parse errors, missing keys and wrong types all leave as std::runtime_error, the one type
    // that is_complete_reply catches.
    throw std::runtime_error(std::string("not a hook reply (") + e.what() +
                             "): " + text.substr(0, 2000));
  }
}

std::vector<std::string> bodies_shown(const PelkRun& run) {
  std::vector<std::string> bodies;
  for (const Shown& shown : shown_messages(run.out)) bodies.push_back(shown.body);
  return bodies;
}

bool is_complete_reply(std::string_view out) {
  try {
    // Empty output and a well-formed reply without a message element both count as incomplete.
    return !shown_messages(out).empty();
  } catch (const std::runtime_error&) {
    return false;
  }
}

namespace {

/// Short content as it is; long or binary content as its size and a hash,
/// so that a failed comparison stays readable.
std::string digest(const std::string& bytes) {
  const bool printable = std::all_of(bytes.begin(), bytes.end(), [](char c) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the
    // test, and UTF-8 text would show as a hash. Tabs and carriage returns do count as binary.
    return c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  });
  if (printable && bytes.size() <= 200) return bytes;
  // std::hash promises equal results only within one run of the program, so compare snapshots in
  // the same process and do not store them.
  return std::to_string(bytes.size()) + " bytes, hash " +
         std::to_string(std::hash<std::string>{}(bytes));
}

// One pending row 1 from "friend" with body "hi" gives "rows:\n1|friend|hi|0". If SQLite fails
// midway, the partial text is dropped and the raw bytes stand in.
std::string spool_snapshot(const fs::path& file) {
  try {
    std::string text = "rows:";
    for (const Row& row : rows(file)) {
      text += "\n" + std::to_string(row.id) + "|" + digest(row.from) + "|" + digest(row.body) +
              "|" + std::to_string(row.delivered);
    }
    return text;
  } catch (const platform::SqliteError&) {
    return "bytes:" + digest(platform::read_file(file));
  }
}

}  // namespace

std::string snapshot(const fs::path& root, bool with_session_cache) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = platform::to_utf8(entry.path().lexically_relative(root));
    const fs::path file_name = entry.path().filename();
    if (file_name == kHasMessages || file_name == kIdleReady) continue;
    if (file_name == kSessionCache && !with_session_cache) continue;
    // Tested before the name, so a directory called spool.db is listed as a directory and not
    // opened as a database.
    if (entry.is_directory()) {
      entries.push_back(name + "/");
    } else if (file_name == "spool.db") {
      // A spool that pelk created but left empty holds no data either.
      const std::string spool = spool_snapshot(entry.path());
      if (spool != "rows:") entries.push_back(name + " " + spool);
    } else {
      entries.push_back(name + " " + digest(platform::read_file(entry.path())));
    }
  }
  // Directory iteration has no specified order; without the sort, equal trees could give different
  // texts.
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const std::string& entry : entries) text += entry + "\n";
  return text;
}

void expect_small_peak(const platform::Child& child) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::optional<std::uint64_t> peak = child.peak_memory_bytes();
#ifndef _WIN32
  // A failed ASSERT returns from this function only; the calling test goes on.
  ASSERT_TRUE(peak.has_value());
#endif
  if (peak) {
    EXPECT_LT(*peak, 32 * kMiB) << "pelk held " << *peak / kMiB << " MiB";
  }
}

}  // namespace reliability

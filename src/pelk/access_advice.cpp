#include "pelk/access_advice.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "pelk/output.h"

namespace pelk {
namespace {

std::string octal(std::uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string uid(std::uint32_t user) {
  return "uid " + std::to_string(user) + (user == 0 ? " (root)" : "");
}

/// `text` as one word for a POSIX shell, in single quotes, which keep every
/// character as it is ($, backquotes and backslashes included): a command
/// pasted from here runs on that path and nothing else. Nothing for a path
/// with a control character, which no command line should carry.
std::optional<std::string> shell_word(std::string_view text) {
  std::string word = "'";
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

/// ", with: COMMAND PATH", or nothing when the path cannot go on a command
/// line.
std::string with_command(std::string_view command, const std::filesystem::path& path) {
  const std::optional<std::string> word = shell_word(platform::to_utf8(path));
  return word ? std::string(" with: ") + std::string(command) + " " + *word : std::string();
}

/// Whether `entry`'s mode lets `me` do what pelk does with it: read and
/// write a file, and list, enter and create files in a directory. Only the
/// primary group is known here, so a supplementary group's bits are not
/// counted, and an entry of another group is judged by its bits for others.
bool usable(const EntryAccess& entry, const platform::Ownership& me) {
  const std::uint32_t needed = entry.directory ? 07 : 06;
  std::uint32_t granted = entry.owner.mode & 07;
  if (entry.owner.user == me.user) {
    granted = entry.owner.mode >> 6 & 07;
  } else if (entry.owner.group == me.group) {
    granted = entry.owner.mode >> 3 & 07;
  }
  return (granted & needed) == needed;
}

std::string clause(const EntryAccess& entry, const platform::Ownership& me) {
  const std::string name = quote_value(platform::to_utf8(entry.path));
  if (entry.owner.user != me.user) {
    return name + " is owned by " + uid(entry.owner.user) + " with mode " + octal(entry.owner.mode) +
           ", not by you (" + uid(me.user) +
           "), as a command run with sudo leaves what it makes; give it back" +
           with_command("sudo chown " + std::string(entry.directory ? "-R " : "") +
                            std::to_string(me.user) + ":" + std::to_string(me.group),
                        entry.path);
  }
  return name + " has mode " + octal(entry.owner.mode) + ", which keeps even you, its owner, from " +
         (entry.directory ? "creating files in it" : "writing it") + "; open it" +
         with_command(entry.directory ? "chmod u+rwx" : "chmod u+rw", entry.path);
}

}  // namespace

std::string access_advice(const std::vector<EntryAccess>& entries, const platform::Ownership& me) {
  if (me.user == 0) return {};
  std::string advice;
  for (const EntryAccess& entry : entries) {
    if (usable(entry, me)) continue;
    if (!advice.empty()) advice += "; ";
    advice += clause(entry, me);
  }
  return advice;
}

std::string spool_access_advice(const std::filesystem::path& file) {
  const std::optional<platform::Ownership> me = platform::current_user();
  if (!me) return {};
  std::vector<EntryAccess> entries;
  std::filesystem::path journal = file;
  journal += "-journal";
  // The directory first: one that another user owns explains the rest.
  for (const auto& [path, directory] : {std::pair{file.parent_path(), true}, std::pair{file, false},
                                        std::pair{journal, false}}) {
    if (const std::optional<platform::Ownership> owner = platform::ownership(path)) {
      entries.push_back(EntryAccess{.path = path, .directory = directory, .owner = *owner});
    }
  }
  return access_advice(entries, *me);
}

}  // namespace pelk

// What to tell a user who cannot open a file of pelk's: who owns it, and
// how to give it back. A deliver run with sudo leaves a spool that root
// owns, and SQLite only says "unable to open database file".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"

namespace pelk {

/// One entry that a user needs to read and write (and a directory, to
/// create files in), with who owns it.
struct EntryAccess {
  std::filesystem::path path;
  bool directory = false;
  platform::Ownership owner;
};

/// What keeps the user `me` from using `entries`, one clause each, joined
/// with "; ": for an entry that another user owns and whose mode lets `me`
/// not use it, that owner and the command that gives it back to `me`; for
/// one of `me`'s own whose mode keeps them out, the mode and the command
/// that opens it. Empty when nothing stands in the way, and always for root,
/// whom no mode stops. Paths in a command are quoted for a POSIX shell.
std::string access_advice(const std::vector<EntryAccess>& entries, const platform::Ownership& me);

/// access_advice() for the spool `file`, its rollback journal and the
/// directory that holds them, as the file system says they are; empty on
/// Windows and wherever nothing can be looked at.
std::string spool_access_advice(const std::filesystem::path& file);

}  // namespace pelk

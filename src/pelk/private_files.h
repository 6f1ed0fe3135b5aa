// Files and directories that only their owner can open: messages are
// private to the user whose agents send them, whatever the umask says. On
// Windows a new file takes the ACL of the user's profile, which already keeps
// it to that user, so nothing is done there.
#pragma once

#include <filesystem>

namespace pelk {

/// Creates `path` as an empty file, readable and writable by its owner only
/// (0600), unless something exists there already; returns whether it
/// created it. The mode is set before anything is written, so that nobody
/// else can open the file while it holds data. On Windows it creates nothing
/// and returns false: whoever writes the file next creates it. Throws
/// std::filesystem::filesystem_error naming the path.
bool create_private_file(const std::filesystem::path& path);

/// Creates the directory `path` unless it exists, open to its owner only
/// (0700 on POSIX); returns whether it created it. Throws
/// std::filesystem::filesystem_error naming the path, also when something
/// that is no directory is there.
bool create_private_directory(const std::filesystem::path& path);

/// Makes the existing file `path` readable and writable by its owner only;
/// nothing on Windows. Throws std::filesystem::filesystem_error naming the
/// path.
void make_private(const std::filesystem::path& path);

}  // namespace pelk

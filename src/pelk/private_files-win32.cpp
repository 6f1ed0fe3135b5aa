#include <system_error>

#include "pelk/private_files.h"

namespace pelk {
namespace fs = std::filesystem;

// A new file or directory takes the ACL of the folder it is made in, which
// in the user's profile keeps it to that user already.

bool create_private_file(const fs::path&) { return false; }

bool create_private_directory(const fs::path& path) { return fs::create_directory(path); }

void make_private(const fs::path&) {}

}  // namespace pelk

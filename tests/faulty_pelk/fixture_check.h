// Checks everything the suite promises the tool about one run: its
// environment, arguments, standard input and the files it seeded.
#pragma once

#include <string>
#include <vector>

namespace faulty {

/// Throws std::runtime_error naming the first promise that does not hold.
/// `args` are the arguments after the program name, `input` all of
/// standard input.
void check_fixture(const std::vector<std::string>& args, const std::string& input);

}  // namespace faulty

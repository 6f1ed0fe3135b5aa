// Reading one string member of a JSON object without building the document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelk {

/// How much of the text a lookup reads.
enum class MemberScan {
  kFirst,  ///< stop at the first string value of the key; the rest is not read
  kWhole,  ///< read all: the text must be valid JSON, and of repeated keys the last counts
};

/// The string value of member `key` of the top-level object of `json`, or
/// nothing when there is none (also when the top level is no object, or the
/// value is no string). Nested members of the same name never count. No DOM
/// is built: the callers read a file on every hook event, and most of a
/// DOM's cost is its allocations.
std::optional<std::string> top_level_string(std::string_view json, std::string_view key,
                                            MemberScan scan);

}  // namespace pelk

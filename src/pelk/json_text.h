// JSON text as pelk writes it: strings quoted the way its replies and
// messages have always been, byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

/// Appends `bytes` as a JSON string literal: '"', '\\' and the control
/// characters escaped (\n and the like where JSON has a short form, else
/// \u00xx), everything else verbatim, and every maximal invalid UTF-8
/// subpart as one U+FFFD, so that the result is always valid UTF-8.
void append_json_string(std::string& out, std::string_view bytes);

/// `bytes` as a JSON string literal; see append_json_string.
std::string json_string(std::string_view bytes);

}  // namespace pelk

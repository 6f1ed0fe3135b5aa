// What the faulty tool reads of an agent's identity file.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace faulty {

/// The value of the \u escape at `at` of `text`, or nothing where none is.
inline std::optional<unsigned> escaped_unit_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    unit = unit << 4 | static_cast<unsigned>(digit);
  }
  return unit;
}

/// JSON `text` with each escape of a lone surrogate, which the grammar allows
/// (a JavaScript host writes one for a string it cut inside a character) and
/// nlohmann-json refuses, read as U+FFFD.
inline std::string with_lone_surrogates_mended(std::string_view text) {
  std::string mended;
  mended.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::optional<unsigned> unit = escaped_unit_at(text, at);
    if (!unit) {
      mended += text[at];
      // An escape of one character, "\\" among them, goes whole.
      if (text[at] == '\\' && at + 1 < text.size()) mended += text[++at];
      continue;
    }
    const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
    const std::optional<unsigned> low = high ? escaped_unit_at(text, at + 6) : std::nullopt;
    if (high && low && *low >= 0xDC00 && *low <= 0xDFFF) {
      mended += text.substr(at, 12);
      at += 11;
    } else if (*unit >= 0xD800 && *unit <= 0xDFFF) {
      mended += "\\ufffd";
      at += 5;
    } else {
      mended += text.substr(at, 6);
      at += 5;
    }
  }
  return mended;
}

/// The string member `name` of a JSON object's text (an info.json, a hook
/// payload), or nothing when the text is not an object with such a member.
inline std::optional<std::string> string_member_in(std::string_view json_text, const char* name) {
  const auto json = nlohmann::json::parse(with_lone_surrogates_mended(json_text), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto member = json.find(name);
  if (member == json.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

/// The "session_id" string of an info.json text.
inline std::optional<std::string> session_id_in(std::string_view info_json) {
  return string_member_in(info_json, "session_id");
}

}  // namespace faulty

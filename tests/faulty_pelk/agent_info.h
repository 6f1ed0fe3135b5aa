// What the faulty tool reads of an agent's identity file.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace faulty {

/// The string member `name` of a JSON object's text (an info.json, a hook
/// payload), or nothing when the text is not an object with such a member.
inline std::optional<std::string> string_member_in(std::string_view json_text, const char* name) {
  const auto json = nlohmann::json::parse(json_text, nullptr, false);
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

// What the faulty tool reads of an agent's identity file.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace faulty {

/// The "session_id" string of an info.json text, or nothing when the text is
/// not a JSON object with such a member.
inline std::optional<std::string> session_id_in(std::string_view info_json) {
  const auto json = nlohmann::json::parse(info_json, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto member = json.find("session_id");
  if (member == json.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace faulty

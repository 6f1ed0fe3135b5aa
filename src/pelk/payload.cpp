#include "pelk/payload.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/environment.h"

namespace pelk {
namespace {

constexpr const char* kDefaultEvent = "PostToolUse";

/// The session id of the payload's object, or the reason there is none.
std::string session_of(const nlohmann::json& payload, std::string& problem) {
  const auto member = payload.find("session_id");
  if (member == payload.end()) {
    problem = "the event payload has no session_id";
  } else if (!member->is_string()) {
    problem = "the event payload's session_id is not a string";
  } else if (member->get_ref<const std::string&>().empty()) {
    problem = "the event payload's session_id is empty";
  } else {
    return member->get<std::string>();
  }
  return {};
}

}  // namespace

HookEvent parse_hook_event(std::string_view payload) {
  HookEvent event{
      .session_id = {}, .event_name = kDefaultEvent, .event_named = false, .problem = {}};
  if (payload.empty()) {
    event.problem = "the event payload on standard input is empty";
    return event;
  }
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::parse_error& e) {
    event.problem = "the event payload on standard input is not valid JSON (at byte " +
                    std::to_string(e.byte) + ")";
    return event;
  } catch (const nlohmann::json::exception&) {
    // A number that JSON allows but a double cannot hold.
    event.problem = "the event payload on standard input is not valid JSON";
    return event;
  }
  if (!json.is_object()) {
    event.problem = "the event payload on standard input is not a JSON object";
    return event;
  }
  event.session_id = session_of(json, event.problem);
  if (const auto name = json.find("hook_event_name"); name != json.end()) {
    event.event_named = true;
    // A name that is no string names no event, but the message that says
    // so shows it.
    event.event_name = name->is_string() ? name->get<std::string>()
                                         : name->dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace);
  }
  return event;
}

std::string session_id_of(const HookEvent& event) {
  if (!event.session_id.empty()) return event.session_id;
  // The host always sends the id; the variable serves runs by hand and hosts
  // whose payload lacks it.
  if (auto id = platform::environment_text("PELK_SESSION_ID"); id && !id->empty()) return *id;
  throw std::runtime_error("no host session id: " + event.problem +
                           ", and PELK_SESSION_ID is not set");
}

}  // namespace pelk

#include "pelk/payload.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/environment.h"

namespace pelk {
namespace {

constexpr const char* kDefaultEvent = "PostToolUse";

/// The session id member of a parsed payload, or the reason there is none.
std::string session_of(const nlohmann::json& object, std::string& problem) {
  const auto member = object.find("session_id");
  if (member == object.end()) {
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
    // Well-formed, but not something JSON can hold here: a number beyond
    // the range of a double, say.
    event.problem = "the event payload on standard input is not valid JSON";
    return event;
  }
  if (!json.is_object()) {
    event.problem = "the event payload on standard input is not a JSON object";
  } else {
    event.session_id = session_of(json, event.problem);
    const auto name = json.find("hook_event_name");
    if (name != json.end()) {
      event.event_named = true;
      event.event_name = name->is_string()
                             ? name->get<std::string>()
                             : name->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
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

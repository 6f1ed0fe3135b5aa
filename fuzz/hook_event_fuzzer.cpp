// The host's event payload, as any bytes on standard input: parsing never
// throws or crashes, a result names a session or says why it has none, and
// it is what reading the payload as a whole document gives.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pelk/payload.h"

namespace {

/// The payload read as a document, the plain way that the reader must
/// agree with: members looked up in the parsed object.
pelk::HookEvent read_as_document(std::string_view payload) {
  pelk::HookEvent event{
      .session_id = {}, .event_name = "PostToolUse", .event_named = false, .problem = {}};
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
    event.problem = "the event payload on standard input is not valid JSON";
    return event;
  }
  if (!json.is_object()) {
    event.problem = "the event payload on standard input is not a JSON object";
    return event;
  }
  const auto session = json.find("session_id");
  if (session == json.end()) {
    event.problem = "the event payload has no session_id";
  } else if (!session->is_string()) {
    event.problem = "the event payload's session_id is not a string";
  } else if (session->get_ref<const std::string&>().empty()) {
    event.problem = "the event payload's session_id is empty";
  } else {
    event.session_id = session->get<std::string>();
  }
  const auto name = json.find("hook_event_name");
  if (name != json.end()) {
    event.event_named = true;
    event.event_name = name->is_string()
                           ? name->get<std::string>()
                           : name->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return event;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const pelk::HookEvent event = pelk::parse_hook_event(payload);
  if (event.session_id.empty() == event.problem.empty()) __builtin_trap();
  const pelk::HookEvent expected = read_as_document(payload);
  if (event.session_id != expected.session_id || event.problem != expected.problem ||
      event.event_named != expected.event_named || event.event_name != expected.event_name) {
    __builtin_trap();
  }
  return 0;
}

// The host's event payload, as any bytes on standard input: parsing never
// throws or crashes, a result names a session or says why it has none, and
// it is what reading the payload as a whole document with nlohmann-json
// gives (but for where a read stopped). The streaming reader gives the same
// whatever pieces the payload comes in.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pelk/json_reader.h"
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

/// `problem` without the offset where reading stopped.
std::string without_offset(std::string problem) {
  const std::size_t at = problem.find(" (at byte ");
  return at == std::string::npos ? problem : problem.substr(0, at);
}

/// Whether a read in pieces took what a read of the whole took. Where it
/// stopped may differ by a few bytes: a parser that has a whole literal or
/// escape at hand refuses it at its start, one that has it in pieces at the
/// byte that spoils it.
bool same(const pelk::JsonMembers& a, const pelk::JsonMembers& b) {
  const std::size_t apart =
      a.error_byte > b.error_byte ? a.error_byte - b.error_byte : b.error_byte - a.error_byte;
  return a.outcome == b.outcome && apart <= 16 && a.session_present == b.session_present &&
         a.session_id == b.session_id && a.event_present == b.event_present &&
         a.event_name == b.event_name && a.top_string == b.top_string;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte seeds the sizes of the pieces; the rest is the payload.
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  const pelk::HookEvent event = pelk::parse_hook_event(payload);
  if (event.session_id.empty() == event.problem.empty()) __builtin_trap();
  const pelk::HookEvent expected = read_as_document(payload);
  if (event.session_id != expected.session_id ||
      without_offset(event.problem) != without_offset(expected.problem) ||
      event.event_named != expected.event_named || event.event_name != expected.event_name) {
    __builtin_trap();
  }
  const pelk::JsonMembers whole = pelk::read_json_members(payload, seed & 1);
  pelk::JsonMembersReader reader(seed & 1);
  std::uint32_t state = seed | 1u;
  for (std::size_t at = 0; at < payload.size();) {
    state = state * 1103515245u + 12345u;  // pieces of 1 to 64 bytes
    const std::size_t piece = 1 + (state >> 16) % 64;
    reader.feed(payload.substr(at, piece));
    at += piece;
  }
  if (!same(reader.finish(), whole)) __builtin_trap();
  return 0;
}

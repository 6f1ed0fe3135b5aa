#include "pelk/payload.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "pelk/json_reader.h"
#include "platform/environment.h"

namespace pelk {
namespace {

constexpr const char* kDefaultEvent = "PostToolUse";

HookEvent event_of(JsonMembers members, std::size_t size) {
  HookEvent event{
      .session_id = {}, .event_name = kDefaultEvent, .event_named = false, .problem = {}};
  if (size == 0) {
    event.problem = "the event payload on standard input is empty";
    return event;
  }
  switch (members.outcome) {
    case JsonMembers::Outcome::kInvalid:
      event.problem = "the event payload on standard input is not valid JSON (at byte " +
                      std::to_string(members.error_byte) + ")";
      return event;
    case JsonMembers::Outcome::kTooLarge:
      // A number that JSON allows but a double cannot hold.
      event.problem = "the event payload on standard input is not valid JSON";
      return event;
    case JsonMembers::Outcome::kOther:
      event.problem = "the event payload on standard input is not a JSON object";
      return event;
    case JsonMembers::Outcome::kObject:
      break;
  }
  if (!members.session_present) {
    event.problem = "the event payload has no session_id";
  } else if (!members.session_id) {
    event.problem = "the event payload's session_id is not a string";
  } else if (members.session_id->empty()) {
    event.problem = "the event payload's session_id is empty";
  } else {
    event.session_id = std::move(*members.session_id);
  }
  if (members.event_present) {
    event.event_named = true;
    // A name that is no string names no event, but the message that says
    // so shows it, as its JSON text.
    event.event_name = std::move(members.event_name);
  }
  return event;
}

}  // namespace

HookEvent parse_hook_event(std::string_view payload) {
  return event_of(read_json_members(payload), payload.size());
}

HookEvent read_hook_event(const std::function<std::size_t(char*, std::size_t)>& read_some) {
  // On the heap: pelk's stack need not hold it, and it is the one buffer.
  const auto buffer = std::make_unique<char[]>(kPayloadPiece);
  JsonMembersReader reader;
  std::size_t size = 0;
  for (;;) {
    const std::size_t got = read_some(buffer.get(), kPayloadPiece);
    if (got == 0) break;
    size += got;
    reader.feed(std::string_view(buffer.get(), got));
  }
  return event_of(reader.finish(), size);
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

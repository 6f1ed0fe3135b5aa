#include "pelk/payload.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "pelk/json_reader.h"
#include "platform/environment.h"

namespace pelk {
namespace {

constexpr const char* kDefaultEvent = "PostToolUse";

std::string too_long() {
  return "longer than " + std::to_string(JsonMembersReader::kMaxKept) + " bytes, which no name is";
}

HookEvent event_of(JsonMembers members, std::size_t size) {
  HookEvent event;
  event.event_name = kDefaultEvent;
  if (size == 0) {
    event.problem = "the event payload on standard input is empty";
    return event;
  }
  switch (members.outcome) {
    case JsonMembers::Outcome::kInvalid:
      event.problem = "the event payload on standard input is not valid JSON (at byte " +
                      std::to_string(members.error_byte) + ")";
      return event;
    case JsonMembers::Outcome::kOther:
      event.problem = "the event payload on standard input is not a JSON object";
      return event;
    case JsonMembers::Outcome::kObject:
      break;
  }
  switch (members.session) {
    case MemberKind::kAbsent:
      event.problem = "the event payload has no session_id";
      break;
    case MemberKind::kOther:
      event.problem = "the event payload's session_id is not a string";
      break;
    case MemberKind::kTooLong:
      event.session_named = true;
      event.problem = "the event payload's session_id is " + too_long();
      break;
    case MemberKind::kString:
      if (members.session_id->empty()) {
        event.problem = "the event payload's session_id is empty";
      } else {
        event.session_named = true;
        event.session_id = std::move(*members.session_id);
      }
      break;
  }
  event.event_named = members.event != MemberKind::kAbsent;
  switch (members.event) {
    case MemberKind::kAbsent:
      break;
    case MemberKind::kString:
      event.event_name = std::move(members.event_name);
      break;
    case MemberKind::kTooLong:
      event.event_problem = "the event payload's hook_event_name is " + too_long();
      break;
    case MemberKind::kOther:
      // Shown as the payload has it, which says best what the host sent.
      event.event_problem =
          "the event payload's hook_event_name is not a string but " + members.event_name;
      break;
  }
  if (!event.event_problem.empty()) event.event_name.clear();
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
  // A session that the payload names is the only one it can be answered
  // for: PELK_SESSION_ID may be another agent's, inherited by this session's
  // shell.
  if (event.session_named) throw std::runtime_error(event.problem);
  // The host always sends the id; the variable serves runs by hand and hosts
  // whose payload lacks it.
  if (auto id = platform::environment_text("PELK_SESSION_ID"); id && !id->empty()) return *id;
  throw std::runtime_error("no host session id: " + event.problem +
                           ", and PELK_SESSION_ID is not set");
}

}  // namespace pelk

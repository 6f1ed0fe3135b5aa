// The host's event payload, as any bytes on standard input: reading it never
// crashes, keeps no member beyond its limit, and gives the same in any
// pieces. Wherever nlohmann-json accepts the document too, the reader accepts
// it and finds the same two members. (nlohmann-json refuses some JSON that
// the reader takes, a lone surrogate escape or a number beyond a double, and
// ends a document at a NUL byte, where the grammar does not.)
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "pelk/json_reader.h"
#include "pelk/payload.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

std::optional<nlohmann::json> as_document(std::string_view payload) {
  try {
    return nlohmann::json::parse(payload);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

/// The member `name` of `document` against what the reader found of it.
void check_member(const nlohmann::json& document, const char* name, pelk::MemberKind kind,
                  const std::string* text) {
  const auto member = document.find(name);
  if (member == document.end()) return check(kind == pelk::MemberKind::kAbsent);
  if (!member->is_string()) return check(kind == pelk::MemberKind::kOther);
  const auto& value = member->get_ref<const std::string&>();
  if (value.size() > pelk::JsonMembersReader::kMaxKept) {
    return check(kind == pelk::MemberKind::kTooLong);
  }
  check(kind == pelk::MemberKind::kString && text != nullptr && *text == value);
}

bool same(const pelk::JsonMembers& a, const pelk::JsonMembers& b) {
  return a.outcome == b.outcome && a.error_byte == b.error_byte && a.session == b.session &&
         a.session_id == b.session_id && a.event == b.event && a.event_name == b.event_name &&
         a.top_string == b.top_string;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte seeds the sizes of the pieces; the rest is the payload.
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);

  const pelk::HookEvent event = pelk::parse_hook_event(payload);
  check(event.session_id.empty() != event.problem.empty());
  check(event.event_problem.empty() || event.event_named);
  check(event.session_id.size() <= pelk::JsonMembersReader::kMaxKept);

  const bool keep_top = (seed & 1) != 0;
  const pelk::JsonMembers whole = pelk::read_json_members(payload, keep_top);
  constexpr std::size_t kMax = pelk::JsonMembersReader::kMaxKept;
  check(!whole.session_id || whole.session_id->size() <= kMax);
  check(whole.event_name.size() <= kMax);
  check(!whole.top_string || whole.top_string->size() <= kMax);

  pelk::JsonMembersReader reader(keep_top);
  std::uint32_t state = seed | 1u;
  for (std::size_t at = 0; at < payload.size();) {
    state = state * 1103515245u + 12345u;  // pieces of 1 to 64 bytes
    const std::size_t piece = 1 + (state >> 16) % 64;
    reader.feed(payload.substr(at, piece));
    at += piece;
  }
  check(same(reader.finish(), whole));

  const std::optional<nlohmann::json> document = as_document(payload);
  if (!document) return 0;
  if (payload.find('\0') != std::string_view::npos) {
    // nlohmann-json read only up to the NUL; the reader may refuse the rest.
    if (whole.outcome == pelk::JsonMembers::Outcome::kInvalid) return 0;
  }
  check(whole.outcome == (document->is_object() ? pelk::JsonMembers::Outcome::kObject
                                                : pelk::JsonMembers::Outcome::kOther));
  if (!document->is_object()) {
    if (keep_top && document->is_string() && document->get_ref<const std::string&>().size() <= kMax) {
      check(whole.top_string == document->get<std::string>());
    }
    return 0;
  }
  check_member(*document, "session_id", whole.session,
               whole.session_id ? &*whole.session_id : nullptr);
  check_member(*document, "hook_event_name", whole.event, &whole.event_name);
  return 0;
}

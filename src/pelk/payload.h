// The event that the host writes to a hook command's standard input.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pelk {

/// What a hook command takes from the host's event payload.
struct HookEvent {
  std::string session_id;  ///< empty when the payload names none; see `problem`
  /// Whether the payload names a session, usable or not (a session_id that
  /// is a string). Then no other session stands in for it.
  bool session_named = false;
  /// The payload's hook_event_name. Without one it is "PostToolUse": such a
  /// payload comes from a run by hand or a host that names no events, and a
  /// check runs after a tool call.
  std::string event_name;
  bool event_named = false;  ///< whether the payload has a hook_event_name
  /// Why a hook_event_name names no event at all (it is no string, or too
  /// long to be a name), for error messages; empty when it is a name.
  std::string event_problem;
  std::string problem;  ///< why `session_id` is empty, for error messages
};

/// Reads a payload, a JSON object such as {"session_id":"abc"}. Never throws
/// for bad input: a payload that names no session comes back with an empty
/// session id and the reason in `problem`.
HookEvent parse_hook_event(std::string_view payload);

/// Reads one payload with `read_some(into, room)`, which reads at most `room`
/// bytes and returns how many, 0 at the end. It reads through one buffer of
/// kPayloadPiece bytes and keeps only the members it takes, so that a
/// payload of any size costs no more memory than a small one. Throws what
/// `read_some` throws; as parse_hook_event otherwise.
HookEvent read_hook_event(const std::function<std::size_t(char*, std::size_t)>& read_some);

/// The size of the one buffer read_hook_event reads through.
inline constexpr std::size_t kPayloadPiece = 64 * 1024;

/// The host session id of a hook run: the payload's, else, when the payload
/// names no session, the variable PELK_SESSION_ID. Throws
/// std::runtime_error naming the payload's problem when neither gives one.
std::string session_id_of(const HookEvent& event);

}  // namespace pelk

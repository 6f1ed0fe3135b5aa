// Reads the few top-level members pelk needs from a JSON document, piece by
// piece, keeping none of the rest: a hook payload can carry a tool's whole
// output, megabytes of it, and the host waits for the hook meanwhile.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

/// What a document says of itself and of its members "session_id" and
/// "hook_event_name". It accepts exactly the documents that nlohmann-json's
/// parse() accepts (a UTF-8 byte order mark skipped, anything after a NUL
/// byte that follows the value ignored, a number beyond a double refused,
/// the last of duplicate keys taken), up to a nesting depth of
/// JsonMembersReader::kMaxDepth.
struct JsonMembers {
  enum class Outcome {
    kObject,    ///< valid JSON, an object
    kOther,     ///< valid JSON, but no object
    kInvalid,   ///< not valid JSON; see error_byte
    kTooLarge,  ///< valid syntax, but a number that no double holds
  };
  Outcome outcome = Outcome::kInvalid;
  std::size_t error_byte = 0;  ///< with kInvalid: the 1-based offset where reading failed

  bool session_present = false;
  std::optional<std::string> session_id;  ///< when the member is a string

  bool event_present = false;
  /// The member's string, or for a value of another type its JSON text as
  /// nlohmann-json dumps it (object keys sorted).
  std::string event_name;

  /// With JsonMembersReader(true), a document that is a string: its text.
  std::optional<std::string> top_string;
};

/// Takes a document in pieces of any size through feed(), then finish().
/// Holds no more than the members it keeps, and a stack as deep as the
/// document is nested.
class JsonMembersReader {
 public:
  /// A nesting depth no host's payload comes near; deeper documents count
  /// as invalid. The parser recurses once a level, some 50 to 100 bytes of
  /// the thread's stack at each (more in a debug build), and a Windows
  /// program's main thread has 1 MiB of stack.
  static constexpr std::size_t kMaxDepth = 1'000;

  /// With `keep_top_string`, a document that is a JSON string is kept whole.
  explicit JsonMembersReader(bool keep_top_string = false);
  ~JsonMembersReader();
  JsonMembersReader(const JsonMembersReader&) = delete;
  JsonMembersReader& operator=(const JsonMembersReader&) = delete;

  /// The next bytes of the document. Never throws for bad input.
  void feed(std::string_view bytes);

  /// The end of the document: what it said.
  JsonMembers finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The whole document `bytes` read at once.
JsonMembers read_json_members(std::string_view bytes, bool keep_top_string = false);

}  // namespace pelk

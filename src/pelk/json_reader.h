// Reads the few top-level members pelk needs from a JSON document, byte by
// byte as it comes, keeping none of the rest: a hook payload can carry a
// tool's whole output, megabytes of it, nested as deep as that output is,
// and the host waits for the hook meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

/// What a top-level member "session_id" or "hook_event_name" holds.
enum class MemberKind {
  kAbsent,
  kString,   ///< a string of at most JsonMembersReader::kMaxKept bytes
  kTooLong,  ///< a longer string, of which nothing is kept
  kOther,    ///< a number, true, false, null, an array or an object
};

/// What a document says of itself and of its members "session_id" and
/// "hook_event_name". Every document that JSON's grammar allows is read, at
/// any depth and with numbers of any size; a UTF-8 byte order mark at the
/// start is skipped. Of a key that repeats, the last counts.
///
/// Strings come decoded as UTF-8. An escaped surrogate without its partner
/// (a JavaScript host writes one wherever it cut a string inside a
/// character) is kept as it is, in the three bytes UTF-8 would give it, so
/// that two different strings never read the same.
struct JsonMembers {
  enum class Outcome {
    kObject,   ///< valid JSON, an object
    kOther,    ///< valid JSON, but no object
    kInvalid,  ///< not valid JSON; see error_byte
  };
  Outcome outcome = Outcome::kInvalid;
  std::size_t error_byte = 0;  ///< with kInvalid: the 1-based offset where reading failed

  MemberKind session = MemberKind::kAbsent;
  std::optional<std::string> session_id;  ///< with MemberKind::kString

  MemberKind event = MemberKind::kAbsent;
  /// With kString the name. With kOther the value's text as the document
  /// has it, on one line, cut after kShownBytes with "..." when longer.
  std::string event_name;

  /// With JsonMembersReader(true), a document that is a string of at most
  /// kMaxKept bytes: its text.
  std::optional<std::string> top_string;
};

/// Takes a document in pieces of any size through feed(), then finish().
/// Holds no more than the members it keeps and one bit for each level of
/// nesting open at the time, and never recurses.
class JsonMembersReader {
 public:
  /// The longest string kept. A host's session id is a UUID, 36 bytes; a
  /// longer one is nobody's, and keeping it whole would let a payload of any
  /// size cost as much memory.
  static constexpr std::size_t kMaxKept = 4096;
  /// How much of a hook_event_name that is no string is shown.
  static constexpr std::size_t kShownBytes = 64;

  /// With `keep_top_string`, a document that is a JSON string is kept.
  explicit JsonMembersReader(bool keep_top_string = false) : keep_top_string_(keep_top_string) {}

  /// The next bytes of the document. Never throws for bad input.
  void feed(std::string_view bytes);

  /// The end of the document: what it said.
  JsonMembers finish();

 private:
  enum class State : std::uint8_t {
    kStart,         // a byte order mark, white space or the value
    kBom1,          // the rest of a byte order mark
    kBom2,          //
    kValue,         // a value must follow
    kValueOrClose,  // after '['
    kKeyOrClose,    // after '{'
    kKey,           // after ',' in an object
    kColon,         // after a key
    kNext,          // after a value in a container: ',' or the container's end
    kEnd,           // after the document's value: white space only
    kString,
    kEscape,  // after '\' in a string
    kHex,     // in the four digits of a \u escape
    kUtf8,    // in a multi-byte character
    kLiteral,
    kMinus,  // the states of a number, as its grammar names the parts
    kZero,
    kInt,
    kDot,
    kFrac,
    kExpMark,
    kExpSign,
    kExpDigits,
    kFailed,
  };
  /// Which top-level member a value belongs to.
  enum class Member : std::uint8_t { kNone, kSession, kEvent };

  bool step(unsigned char c);
  bool begin_value(unsigned char c);
  bool close();
  void end_value();
  void begin_string(bool key);
  bool string_byte(unsigned char c);
  bool escape_byte(unsigned char c);
  bool hex_byte(unsigned char c);
  void end_string();
  void keep(unsigned char c);
  void keep_code_point(std::uint32_t code_point);
  void flush_surrogate();
  void capture(unsigned char c);

  bool keep_top_string_;
  State state_ = State::kStart;
  std::size_t offset_ = 0;      ///< bytes read so far
  std::size_t error_byte_ = 0;  ///< with kFailed
  std::vector<bool> open_;      ///< the open containers, true for an object
  bool top_object_ = false;
  Member member_ = Member::kNone;  ///< what the last top-level key named
  JsonMembers members_;

  // The string being read.
  bool key_ = false;
  std::string* into_ = nullptr;  ///< where a kept string goes, else null
  std::size_t limit_ = 0;        ///< its room
  bool too_long_ = false;
  std::string text_;             ///< a kept string's bytes so far
  int utf8_left_ = 0;            ///< continuation bytes still due
  unsigned char utf8_low_ = 0;   ///< the range of the next one
  unsigned char utf8_high_ = 0;  //
  int hex_digits_ = 0;
  std::uint32_t unit_ = 0;        ///< the \u escape so far
  std::uint32_t high_ = 0;        ///< an escaped high surrogate waiting for its low one
  const char* literal_ = nullptr;  ///< the rest of true, false or null

  // The text of a hook_event_name that is no string.
  bool capturing_ = false;
  std::string captured_;
};

/// The whole document `bytes` read at once.
JsonMembers read_json_members(std::string_view bytes, bool keep_top_string = false);

}  // namespace pelk

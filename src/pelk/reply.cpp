#include "pelk/reply.h"

#include <limits>

#include "pelk/json_text.h"
#include "platform/text.h"

namespace pelk {
namespace {

constexpr std::string_view kOpen = "<pelk_messages>\n";
constexpr std::string_view kClose = "\n</pelk_messages>";
constexpr std::string_view kSeparator = "\n";
constexpr std::string_view kElementEnd = "</message>";

// A sender is an id of at most 255 bytes, and no byte takes more than six
// units once escaped ("&quot;"), so every valid sender shows whole; the cap
// only bites a corrupt row, and keeps the budget for the body of a cut
// message from going negative.
constexpr std::size_t kMaxSenderUnits = 255 * 6;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

/// A lower bound of what `bytes` cost in the reply, in UTF-16 units: every
/// byte that is not a continuation byte shows as at least one character.
std::size_t least_units(std::string_view bytes) {
  std::size_t count = 0;
  for (const char c : bytes) count += is_continuation(c) ? 0 : 1;
  return count;
}

/// What valid UTF-8 `text` costs: the host counts a JavaScript string's
/// length, in UTF-16 code units.
std::size_t units(std::string_view text) { return platform::utf16_length(text); }

/// The length in bytes of the code point that starts at `pos` of valid UTF-8.
std::size_t code_point_size(std::string_view utf8, std::size_t pos) {
  std::size_t end = pos + 1;
  while (end < utf8.size() && is_continuation(utf8[end])) ++end;
  return end - pos;
}

/// `c` as it stands in element text or, with `attribute`, in a quoted value.
std::string_view escaped(std::string_view c, bool attribute) {
  if (c == "&") return "&amp;";
  if (c == "<") return "&lt;";
  if (c == ">") return "&gt;";
  if (attribute && c == "\"") return "&quot;";
  return c;
}

/// Valid UTF-8 `utf8` escaped, with at most `max` UTF-16 units of output;
/// `taken` receives how many input code points made it. It stops before the
/// first character that does not fit whole, so a cut never splits a UTF-8
/// sequence or a surrogate pair.
std::string escape(std::string_view utf8, bool attribute, std::size_t max, std::size_t& taken) {
  std::string out;
  std::size_t used = 0;
  taken = 0;
  for (std::size_t pos = 0; pos < utf8.size(); ++taken) {
    const std::size_t size = code_point_size(utf8, pos);
    const std::string_view piece = escaped(utf8.substr(pos, size), attribute);
    const std::size_t cost = units(piece);
    if (used + cost > max) break;
    out += piece;
    used += cost;
    pos += size;
  }
  return out;
}

std::string escape(std::string_view utf8, bool attribute) {
  std::size_t taken = 0;
  return escape(utf8, attribute, std::numeric_limits<std::size_t>::max(), taken);
}

std::string open_tag(std::string_view sender, std::string_view attributes = {}) {
  std::size_t taken = 0;
  const std::string name =
      escape(platform::decode_utf8_lossy(sender), true, kMaxSenderUnits, taken);
  return "<message from=\"" + name + "\"" + std::string(attributes) + ">";
}

std::string element(const Message& message) {
  return open_tag(message.sender) + escape(platform::decode_utf8_lossy(message.body), false) +
         std::string(kElementEnd);
}

}  // namespace

std::string cut_element(const Message& message, std::size_t budget, std::string_view whole_body) {
  // No more of the body than can be shown is decoded: a UTF-16 unit stands
  // for at most 3 bytes (4 for a character of two units), and an invalid
  // byte shows as one U+FFFD.
  const std::size_t head_bytes =
      budget > message.body.size() / 4 ? message.body.size() : budget * 4 + 4;
  const std::string head_text = platform::decode_utf8_lossy(message.body.substr(0, head_bytes));
  const std::string path = escape(platform::decode_utf8_lossy(whole_body), true);
  const std::string head = open_tag(message.sender, " truncated=\"true\" file=\"" + path + "\"");
  const auto marker = [&](std::size_t shown) {
    return "\n[truncated: showing the first " + std::to_string(shown) + " characters of " +
           std::to_string(message.body.size()) + " bytes; the whole message is in " + path + "]" +
           std::string(kElementEnd);
  };
  // The widest marker: no more characters are shown than the budget.
  const std::size_t frame = units(head) + units(marker(budget));
  std::size_t shown = 0;
  const std::string text = escape(head_text, false, budget > frame ? budget - frame : 0, shown);
  return head + text + marker(shown);
}

bool ContextBuilder::add(const Message& message) {
  const std::size_t separator = count_ == 0 ? 0 : units(kSeparator);
  const std::size_t taken = frame() + used_ + separator;
  const std::size_t room = limit_ > taken ? limit_ - taken : 0;
  // A body that cannot fit even at its least cost is refused before
  // escaping megabytes only to throw them away.
  if (least_units(message.body) > room) return false;
  const std::string next = element(message);
  const std::size_t cost = units(next);
  if (cost > room) return false;
  append(next, separator + cost);
  return true;
}

void ContextBuilder::add_cut(const Message& message, std::string_view whole_body) {
  const std::size_t separator = count_ == 0 ? 0 : units(kSeparator);
  const std::size_t taken = frame() + used_ + separator;
  std::string next = cut_element(message, limit_ > taken ? limit_ - taken : 0, whole_body);
  const std::size_t cost = separator + units(next);
  append(next, cost);
}

std::size_t ContextBuilder::frame() { return units(kOpen) + units(kClose); }

void ContextBuilder::append(std::string_view element, std::size_t cost) {
  if (count_ != 0) elements_ += kSeparator;
  elements_ += element;
  used_ += cost;
  ++count_;
}

std::string ContextBuilder::text() const {
  return std::string(kOpen) + elements_ + std::string(kClose);
}

bool takes_context(std::string_view event_name) {
  // The host's documented hook contract: only these events read
  // hookSpecificOutput.additionalContext. Every other one fails the reply's
  // validation ("Hook JSON output validation failed"); Stop takes it only in
  // newer hosts, and then makes the agent take another turn.
  static constexpr std::string_view kEvents[] = {"PreToolUse", "PostToolUse", "UserPromptSubmit",
                                                 "SessionStart"};
  for (const std::string_view event : kEvents) {
    if (event_name == event) return true;
  }
  return false;
}

std::string hook_output(std::string_view event_name, std::string_view context) {
  // The members in the order the host documents them. The name comes from
  // a parsed payload, so it is valid UTF-8; json_string() writes any
  // invalid byte as U+FFFD all the same, so the whole reply follows one rule.
  std::string reply = R"({"hookSpecificOutput":{"hookEventName":)";
  append_json_string(reply, event_name);
  reply += R"(,"additionalContext":)";
  append_json_string(reply, context);
  reply += "}}\n";
  return reply;
}

}  // namespace pelk

// The reply builder fed any event names, senders, bodies, paths and limits:
// the hook output is always one JSON object naming the event, whose
// additionalContext holds exactly one pelk_messages element with one message
// element per message added, within the limit counted in UTF-16 units as the
// host counts it. Whatever a body holds, it cannot close or forge an element.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pelk/message.h"
#include "pelk/reply.h"
#include "platform/text.h"

namespace {

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

/// The length of valid UTF-8 as a JavaScript string: two units for a
/// four-byte sequence, one for any other.
std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (const unsigned char c : utf8) units += ((c & 0xC0) != 0x80) + (c >= 0xF0);
  return units;
}

/// The events that take context most of the time, any text else.
std::string event_name(FuzzedDataProvider& input) {
  static constexpr const char* kEvents[] = {"PreToolUse", "PostToolUse", "UserPromptSubmit",
                                            "SessionStart"};
  if (input.ConsumeBool()) return kEvents[input.ConsumeIntegralInRange<std::size_t>(0, 3)];
  return input.ConsumeRandomLengthString(64);
}

/// Adds messages from `input` until it runs dry or one does not fit.
void fill(pelk::ContextBuilder& builder, FuzzedDataProvider& input) {
  while (input.remaining_bytes() > 0) {
    const pelk::Message message{.sender = input.ConsumeRandomLengthString(300),
                                .body = input.ConsumeRandomLengthString()};
    if (builder.add(message)) continue;
    if (builder.count() != 0) return;
    // A path is at most a few hundred bytes; the limit leaves room for it.
    builder.add_cut(message, input.ConsumeRandomLengthString(300));
  }
}

void check(std::string_view output, std::string_view event, std::size_t messages,
           std::size_t limit) {
  if (!output.ends_with('\n')) __builtin_trap();
  // Strict: one JSON value, nothing after it but the line feed; invalid
  // UTF-8 anywhere would throw as well.
  const auto reply = nlohmann::json::parse(output, nullptr, false);
  if (reply.is_discarded() || !reply.is_object() || reply.size() != 1) __builtin_trap();
  const auto& hook = reply.find("hookSpecificOutput");
  if (hook == reply.end() || !hook->is_object() || hook->size() != 2) __builtin_trap();
  const auto name = hook->find("hookEventName");
  if (name == hook->end() || *name != platform::decode_utf8_lossy(event)) __builtin_trap();
  const auto context = hook->find("additionalContext");
  if (context == hook->end() || !context->is_string()) __builtin_trap();
  const std::string& text = context->get_ref<const std::string&>();
  if (occurrences(text, "<pelk_messages>") != 1 || occurrences(text, "</pelk_messages>") != 1)
    __builtin_trap();
  if (!text.starts_with("<pelk_messages>\n") || !text.ends_with("\n</pelk_messages>"))
    __builtin_trap();
  if (occurrences(text, "<message ") != messages || occurrences(text, "</message>") != messages)
    __builtin_trap();
  if (utf16_units(text) > limit) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t limit = input.ConsumeIntegralInRange<std::size_t>(2500, 20000);
  const std::string event = event_name(input);
  pelk::ContextBuilder builder(limit);
  fill(builder, input);
  if (builder.count() == 0) return 0;
  check(pelk::hook_output(event, builder.text()), event, builder.count(), limit);
  return 0;
}

// The reply builder fed any senders, bodies, paths and limits: the hook
// output is always one JSON object whose additionalContext holds exactly one
// pelk_messages element with one message element per message added, within
// the limit. Whatever a body holds, it cannot close or forge an element.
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

std::size_t code_points(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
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

void check(std::string_view output, std::size_t messages, std::size_t limit) {
  if (!output.ends_with('\n')) __builtin_trap();
  // Strict: one JSON value, nothing after it but the line feed; invalid
  // UTF-8 anywhere would throw as well.
  const auto reply = nlohmann::json::parse(output, nullptr, false);
  if (reply.is_discarded() || !reply.is_object() || reply.size() != 1) __builtin_trap();
  const auto& hook = reply.find("hookSpecificOutput");
  if (hook == reply.end() || !hook->is_object()) __builtin_trap();
  const auto context = hook->find("additionalContext");
  if (context == hook->end() || !context->is_string()) __builtin_trap();
  const std::string& text = context->get_ref<const std::string&>();
  if (occurrences(text, "<pelk_messages>") != 1 || occurrences(text, "</pelk_messages>") != 1)
    __builtin_trap();
  if (!text.starts_with("<pelk_messages>\n") || !text.ends_with("\n</pelk_messages>"))
    __builtin_trap();
  if (occurrences(text, "<message ") != messages || occurrences(text, "</message>") != messages)
    __builtin_trap();
  if (code_points(text) > limit) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t limit = input.ConsumeIntegralInRange<std::size_t>(2500, 20000);
  const std::string event_name = input.ConsumeRandomLengthString(64);
  pelk::ContextBuilder builder(limit);
  fill(builder, input);
  if (builder.count() == 0) return 0;
  check(pelk::hook_output(event_name, builder.text()), builder.count(), limit);
  return 0;
}

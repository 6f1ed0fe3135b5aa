// An inbox file's content, as any bytes: a file with the header parses into
// sender and body that give back the content exactly, one without it does
// not parse at all.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pelk/inbox.h"

namespace {

constexpr std::string_view kHeader = "__REPLY_TO__:";

/// The file content that `message` was parsed from, given which line end
/// (LF, CR LF or none) the original header line had.
std::string rebuilt(const pelk::Message& message, std::string_view content) {
  std::string text(kHeader);
  text += message.sender;
  if (text.size() < content.size() && content[text.size()] == '\r') text += '\r';
  if (content.find('\n') != std::string_view::npos) text += '\n';
  text += message.body;
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto message = pelk::parse_message_file(content);
  if (message.has_value() != content.starts_with(kHeader)) __builtin_trap();
  if (!message) return 0;
  if (message->sender.find('\n') != std::string::npos) __builtin_trap();
  if (rebuilt(*message, content) != content) __builtin_trap();
  return 0;
}

#include "pelk/names.h"

#include <algorithm>
#include <system_error>

#include "platform/files.h"
#include "platform/text.h"

namespace pelk {
namespace {

char ascii_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_upper(std::string_view text, std::string_view upper) noexcept {
  return text.size() == upper.size() &&
         std::equal(text.begin(), text.end(), upper.begin(),
                    [](char a, char b) { return ascii_upper(a) == b; });
}

/// Whether Windows takes `name` for a device in every directory: CON, PRN,
/// AUX, NUL, COM0 to COM9 or LPT0 to LPT9, in any letter case, whatever
/// follows a dot ("nul.txt"), and with spaces before the dot.
bool is_device_name(std::string_view name) noexcept {
  std::string_view base = name.substr(0, name.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
    if (equals_upper(base, device)) return true;
  }
  return base.size() == 4 &&
         (equals_upper(base.substr(0, 3), "COM") || equals_upper(base.substr(0, 3), "LPT")) &&
         base[3] >= '0' && base[3] <= '9';
}

/// Characters that Windows refuses in a name or reads as something else: ':'
/// starts a drive ("Z:x" joins as a path of its own) or a stream ("a:b"),
/// and the others are wildcards, redirections or separators.
bool is_reserved_character(char c) noexcept {
  return static_cast<unsigned char>(c) < 0x20 ||
         std::string_view("/\\:<>\"|?*").find(c) != std::string_view::npos;
}

}  // namespace

bool is_plain_name(std::string_view name) noexcept {
  // One rule on every platform, so that a name that works on Linux works on
  // Windows too, and Linux CI tests what Windows needs.
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (std::any_of(name.begin(), name.end(), is_reserved_character)) return false;
  // Windows drops a trailing dot or space, so "a." would be the agent "a";
  // this also refuses "." and "..".
  if (name.back() == '.' || name.back() == ' ') return false;
  // A Windows path is UTF-16, and the session cache is JSON: neither holds
  // other bytes.
  if (platform::find_invalid_utf8(name)) return false;
  return !is_device_name(name);
}

bool is_agent_name(std::string_view name) noexcept {
  return is_plain_name(name) && name.front() != '.';
}

std::optional<std::string> agent_name_of(const std::filesystem::path& entry) {
  try {
    std::string name = platform::to_utf8(entry.filename());
    if (!is_agent_name(name)) return std::nullopt;
    return name;
  } catch (const std::system_error&) {
    return std::nullopt;  // a name that has no UTF-8 form cannot be recorded
  }
}

}  // namespace pelk

#include "pelk/names.h"

#include <algorithm>
#include <cstdint>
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

using NativeString = std::filesystem::path::string_type;

/// FNV-1a over the code units of `text`: stable across runs and builds,
/// which a derived name must be, since a retried drain saves to it again.
std::uint64_t stable_hash(const NativeString& text) noexcept {
  std::uint64_t hash = 14695981039346656037u;
  for (const auto unit : text) {
    hash ^= static_cast<std::uint64_t>(unit);
    hash *= 1099511628211u;
  }
  return hash;
}

NativeString native_ascii(std::string_view text) { return NativeString(text.begin(), text.end()); }

/// Whether a cut before `unit` would split a character: a UTF-8
/// continuation byte, or the low half of a surrogate pair.
bool continues_a_character(NativeString::value_type unit) noexcept {
  if constexpr (sizeof(unit) == 1) {
    return (static_cast<unsigned char>(unit) & 0xC0) == 0x80;
  } else {
    const auto value = static_cast<std::uint32_t>(unit);
    return value >= 0xDC00 && value <= 0xDFFF;
  }
}

}  // namespace

std::filesystem::path derived_name(std::string_view prefix, const std::filesystem::path& base,
                                   std::string_view suffix, std::size_t max_bytes) {
  const NativeString& whole = base.native();
  if (prefix.size() + whole.size() + suffix.size() <= max_bytes) {
    return std::filesystem::path(native_ascii(prefix) + whole + native_ascii(suffix));
  }
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string tag = "~";
  for (std::uint64_t hash = stable_hash(whole), n = 0; n < 16; ++n, hash >>= 4) {
    tag += kDigits[hash & 0xf];
  }
  const std::size_t frame = prefix.size() + tag.size() + suffix.size();
  std::size_t kept = max_bytes > frame ? std::min(whole.size(), max_bytes - frame) : 0;
  while (kept > 0 && continues_a_character(whole[kept])) --kept;
  return std::filesystem::path(native_ascii(prefix) + whole.substr(0, kept) + native_ascii(tag) +
                               native_ascii(suffix));
}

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

#include "platform/text.h"

#include <cstdint>

namespace platform {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

/// Decodes one code point at `pos` and advances past it. On invalid input it
/// advances past the maximal invalid subpart (at least one byte) and returns
/// kInvalid. The ranges are those of the Unicode Standard's table of
/// well-formed UTF-8 byte sequences.
char32_t decode_one(std::string_view s, std::size_t& pos) {
  const std::uint8_t lead = byte_at(s, pos++);
  if (lead < 0x80) return lead;
  int continuations = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlongs
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlongs
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return kInvalid;  // a continuation byte, C0, C1 or F5..FF
  }
  for (int i = 0; i < continuations; ++i) {
    if (pos >= s.size()) return kInvalid;
    const std::uint8_t b = byte_at(s, pos);
    if (b < low || b > high) return kInvalid;  // this byte starts the next part
    value = (value << 6) | (b & 0x3F);
    ++pos;
    low = 0x80;
    high = 0xBF;
  }
  return value;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    const char32_t c = decode_one(bytes, pos);
    if (c == kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

std::size_t utf16_length(std::string_view bytes) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const char32_t c = decode_one(bytes, pos);
    // A replacement character is in the Basic Multilingual Plane.
    units += c != kInvalid && c > 0xFFFF ? 2 : 1;
  }
  return units;
}

std::optional<std::size_t> find_invalid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    if (decode_one(bytes, pos) == kInvalid) return start;
  }
  return std::nullopt;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_one(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (byte_at(text, start) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    if (!is_white_space(decode_one(text, next)) || next != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace platform

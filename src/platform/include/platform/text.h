// UTF-8 handling shared by the suite and the tool.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// Decodes `bytes` as UTF-8 and returns valid UTF-8, with every maximal
/// invalid subpart replaced by one U+FFFD, as the Unicode Standard
/// recommends: "\xED\xA0\x80" (a surrogate) gives three, "\xF4\x90\x80\x80"
/// (above U+10FFFF) gives four, a truncated "\xE2\x82" gives one.
std::string decode_utf8_lossy(std::string_view bytes);

/// The length of decode_utf8_lossy(bytes) in UTF-16 code units, the unit in
/// which a JavaScript string counts: a character beyond U+FFFF counts two,
/// every other character and every U+FFFD one.
std::size_t utf16_length(std::string_view bytes);

/// The offset of the first invalid byte, or nothing when `bytes` is valid.
std::optional<std::size_t> find_invalid_utf8(std::string_view bytes);

/// Whether `c` has the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

/// `text` without leading and trailing White_Space. `text` must be valid
/// UTF-8 (for instance the result of decode_utf8_lossy).
std::string_view trim_white_space(std::string_view text);

}  // namespace platform

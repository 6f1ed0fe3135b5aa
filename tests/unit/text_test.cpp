// UTF-8 decoding and trimming. The suite decodes every byte a tool writes,
// so a wrong count of U+FFFD or a wrongly trimmed character would make it
// report output the tool never wrote.

#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;  // "a\0b"sv keeps its NUL

/// `c` encoded as UTF-8; the test's own encoder, independent of the code
/// under test.
std::string utf8(char32_t c) {
  // There is no check for surrogates or for values above U+10FFFF, so callers must leave those
  // out. U+20AC takes the three-byte branch: 0xE0 | 2 gives E2, 0x80 | 0x02 gives 82 and 0x80 |
  // 0x2C gives AC.
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

/// `count` replacement characters.
std::string fffd(int count) {
  std::string s;
  // EF BF BD is U+FFFD in UTF-8, so `fffd(2)` is six bytes long. A count of 0 gives an empty
  // string.
  for (int i = 0; i < count; ++i) s += "\xEF\xBF\xBD";
  return s;
}

/// Bytes as hex, so a failure shows what went in and came out.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  // Unsigned, because a plain char above 0x7F may be negative and would index before the start of
  // `kDigits`.
  for (unsigned char b : bytes) {
    if (!s.empty()) s += ' ';
    s += kDigits[b >> 4];
    s += kDigits[b & 0xF];
  }
  return s;
}

// ---------------------------------------------------------------------------
// decode_utf8_lossy

struct DecodeCase {
  const char* name;
  std::string_view input;
  // An owning string, since many expected values are put together at run time with `fffd`; a view
  // would be left pointing at a destroyed temporary.
  std::string expected;
};

// Some literals are split before an "A" because a hex escape takes in every hex digit that
// follows: "\x82A" would be read as a single escape. A "z" is no hex digit and needs no split. The
// count of U+FFFD depends on how far a sequence was still possible: E0 A0 C0 gives two, as E0 A0
// is a good beginning and C0 stands alone, while E0 80 AF gives three, as 80 can never follow E0.
// In the last case F1 80 80, E1 80 and C2 are three subparts, hence `fffd(3)` between "a" and "b".
const DecodeCase kDecodeCases[] = {
    {"empty", ""sv, ""},
    {"ascii", "hello, world"sv, "hello, world"},
    {"nul bytes pass through", "a\0b\0"sv, std::string("a\0b\0"sv)},
    {"two, three and four byte characters", "\xC2\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"sv,
     "\xC2\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"smallest two byte U+0080", "\xC2\x80"sv, "\xC2\x80"},
    {"largest two byte U+07FF", "\xDF\xBF"sv, "\xDF\xBF"},
    {"smallest three byte U+0800", "\xE0\xA0\x80"sv, "\xE0\xA0\x80"},
    {"last before surrogates U+D7FF", "\xED\x9F\xBF"sv, "\xED\x9F\xBF"},
    {"first after surrogates U+E000", "\xEE\x80\x80"sv, "\xEE\x80\x80"},
    {"U+FFFF", "\xEF\xBF\xBF"sv, "\xEF\xBF\xBF"},
    {"U+FFFD itself", "\xEF\xBF\xBD"sv, fffd(1)},
    {"smallest four byte U+10000", "\xF0\x90\x80\x80"sv, "\xF0\x90\x80\x80"},
    {"largest U+10FFFF", "\xF4\x8F\xBF\xBF"sv, "\xF4\x8F\xBF\xBF"},

    // A truncated sequence is one maximal subpart, however much of it is there.
    {"truncated two byte", "\xC2"sv, fffd(1)},
    {"truncated three byte, one missing", "\xE2\x82"sv, fffd(1)},
    {"truncated three byte, two missing", "\xE2"sv, fffd(1)},
    {"truncated four byte, one missing", "\xF0\x9F\x98"sv, fffd(1)},
    {"truncated four byte, two missing", "\xF0\x9F"sv, fffd(1)},
    {"truncated then ascii",
     "\xE2\x82"
     "A"sv,
     fffd(1) + "A"},
    {"truncated four byte then ascii",
     "\xF0\x9F\x98"
     "A"sv,
     fffd(1) + "A"},
    {"truncated then valid", "\xE2\x82\xE2\x82\xAC"sv, fffd(1) + "\xE2\x82\xAC"},
    {"truncated then two byte lead", "\xE2\x82\xC2\xA9"sv, fffd(1) + "\xC2\xA9"},
    {"lead then ascii",
     "\xC2"
     "A"sv,
     fffd(1) + "A"},
    {"ascii, truncated, ascii", "a\xF0\x9F\x98z"sv, "a" + fffd(1) + "z"},
    {"truncated then invalid lead", "\xE0\xA0\xC0"sv, fffd(2)},

    // Overlongs: the lead cannot start a well-formed sequence with that
    // second byte, so every byte is a subpart of its own.
    {"overlong slash, two bytes", "\xC0\xAF"sv, fffd(2)},
    {"overlong, C1", "\xC1\xBF"sv, fffd(2)},
    {"overlong slash, three bytes", "\xE0\x80\xAF"sv, fffd(3)},
    {"overlong U+07FF, three bytes", "\xE0\x9F\xBF"sv, fffd(3)},
    {"overlong slash, four bytes", "\xF0\x80\x80\xAF"sv, fffd(4)},
    {"overlong U+FFFF, four bytes", "\xF0\x8F\xBF\xBF"sv, fffd(4)},

    // Surrogates are not scalar values.
    {"high surrogate U+D800", "\xED\xA0\x80"sv, fffd(3)},
    {"low surrogate U+DFFF", "\xED\xBF\xBF"sv, fffd(3)},
    {"surrogate pair (CESU-8)", "\xED\xA0\xBD\xED\xB8\x80"sv, fffd(6)},

    // Above U+10FFFF.
    {"U+110000", "\xF4\x90\x80\x80"sv, fffd(4)},
    {"F5 lead", "\xF5\x80\x80\x80"sv, fffd(4)},
    {"F7 lead", "\xF7\xBF\xBF\xBF"sv, fffd(4)},
    {"five byte form", "\xF8\x88\x80\x80\x80"sv, fffd(5)},
    {"six byte form", "\xFC\x84\x80\x80\x80\x80"sv, fffd(6)},

    // Bytes that never start anything.
    {"lone continuation 80", "\x80"sv, fffd(1)},
    {"lone continuation BF", "\xBF"sv, fffd(1)},
    {"two continuations", "\x80\x80"sv, fffd(2)},
    {"continuation between ascii", "a\x80z"sv, "a" + fffd(1) + "z"},
    {"continuation after a whole character", "\xE2\x82\xAC\x80"sv, "\xE2\x82\xAC" + fffd(1)},
    {"FF", "\xFF"sv, fffd(1)},
    {"FE", "\xFE"sv, fffd(1)},
    {"FF FE", "\xFF\xFE"sv, fffd(2)},

    // The example of the Unicode Standard, chapter 3, table 3-8.
    {"Unicode table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv,
     "a" + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d"},
};

TEST(decode_utf8_lossy, replaces_each_maximal_invalid_subpart) {
  for (const DecodeCase& c : kDecodeCases) {
    const std::string decoded = platform::decode_utf8_lossy(c.input);
    // Compared as hex, so that a failure shows the exact bytes even when they are unprintable.
    EXPECT_EQ(hex(decoded), hex(c.expected)) << c.name << ", input: " << hex(c.input);
  }
}

TEST(decode_utf8_lossy, result_is_always_valid) {
  for (const DecodeCase& c : kDecodeCases) {
    // `nullopt` means that no invalid byte was found. This ties the decoder to
    // `find_invalid_utf8`: the two must agree on what is valid.
    EXPECT_EQ(platform::find_invalid_utf8(platform::decode_utf8_lossy(c.input)), std::nullopt)
        << c.name;
  }
}

TEST(decode_utf8_lossy, every_two_byte_input_decodes_to_valid_text) {
  // Exhaustive over short inputs: whatever comes in, valid UTF-8 comes out,
  // and valid input comes out unchanged.
  for (int a = 0; a < 256; ++a) {
    // The counters are ints because an unsigned char could never reach 256, and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) {
      // The braces make a string of exactly these two bytes, so a zero byte is kept as content.
      const std::string input{static_cast<char>(a), static_cast<char>(b)};
      const std::string decoded = platform::decode_utf8_lossy(input);
      // Fatal, so a broken decoder stops at the first bad pair and does not report up to 65,536 of
      // them.
      ASSERT_EQ(platform::find_invalid_utf8(decoded), std::nullopt) << hex(input);
      // True when the input is valid. An error at offset 0 is still an optional with a value, so
      // it does not pass for "nothing found".
      if (!platform::find_invalid_utf8(input)) {
        ASSERT_EQ(decoded, input) << hex(input);
      }
    }
  }
}

TEST(decode_utf8_lossy, every_scalar_value_passes_through) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are no scalar values. `utf8` would turn U+D800 into ED A0 80, which decodes to
    // three U+FFFD and not to itself.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string encoded = utf8(c);
    ASSERT_EQ(platform::decode_utf8_lossy(encoded), encoded)
        << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
}

// ---------------------------------------------------------------------------
// utf16_length

/// The UTF-16 length of valid UTF-8 `text`, counted apart from the code
/// under test: one unit per lead byte, one more for a four-byte lead.
std::size_t units_of_valid(std::string_view text) {
  std::size_t units = 0;
  // Each comparison adds 0 or 1. For F0 9F 98 80 the lead adds 2 and the three continuation bytes
  // add nothing, a surrogate pair; EF BF BD adds 1. The text must be valid: a stray 80 would count
  // as nothing at all.
  for (unsigned char b : text) units += ((b & 0xC0) != 0x80) + (b >= 0xF0);
  return units;
}

TEST(utf16_length, counts_what_the_lossy_decoding_shows) {
  // Every decode case: the count of the decoded text, U+FFFD included.
  for (const DecodeCase& c : kDecodeCases) {
    // The function under test gets the raw input, the helper the expected decoding. The truncated
    // F0 9F 98 must therefore count 1, for the single U+FFFD it turns into, and not 2 or 3.
    EXPECT_EQ(platform::utf16_length(c.input), units_of_valid(c.expected))
        << c.name << ", input: " << hex(c.input);
  }
}

TEST(utf16_length, a_character_beyond_the_basic_plane_counts_two) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // The step lies between U+FFFF, which takes one unit, and U+10000, which takes two.
    ASSERT_EQ(platform::utf16_length(utf8(c)), c > 0xFFFF ? 2u : 1u)
        << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
}

// ---------------------------------------------------------------------------
// find_invalid_utf8

struct OffsetCase {
  const char* name;
  std::string_view input;
  // Counted in bytes, not characters; `nullopt` when the whole input is valid.
  std::optional<std::size_t> expected;
};

// The offset is where the bad sequence starts, not where it breaks off: "abc" followed by E2 82
// gives 3, although the bytes run out at 5. After "a" and a whole three-byte character the
// surrogate starts at 1 + 3 = 4. The case with 80 behind a NUL gives 2, which shows that a NUL
// does not end the scan.
const OffsetCase kOffsetCases[] = {
    {"empty", ""sv, std::nullopt},
    {"ascii", "abc"sv, std::nullopt},
    {"nul bytes", "a\0b"sv, std::nullopt},
    {"multibyte", "\xC2\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv, std::nullopt},
    {"FF at the start",
     "\xFF"
     "abc"sv,
     0},
    {"FF after ascii", "ab\xFF"sv, 2},
    {"truncated at the end", "abc\xE2\x82"sv, 3},
    {"truncated alone", "\xE2\x82"sv, 0},
    {"surrogate after a multibyte character", "a\xE2\x82\xAC\xED\xA0\x80"sv, 4},
    {"overlong", "\xC0\xAF"sv, 0},
    {"continuation after nul", "a\0\x80"sv, 2},
    {"above U+10FFFF after a four byte character", "\xF0\x9F\x98\x80\xF4\x90\x80\x80"sv, 4},
};

TEST(find_invalid_utf8, reports_offset_of_first_invalid_byte) {
  for (const OffsetCase& c : kOffsetCases) {
    // Comparing optionals keeps offset 0 apart from `nullopt`, which a plain number could not do
    // without a reserved value.
    EXPECT_EQ(platform::find_invalid_utf8(c.input), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// is_white_space and trim_white_space

struct CodePoint {
  char32_t value;
  // Used only to label a failure; the checks depend on `value` alone.
  const char* name;
};

// The Unicode White_Space property (PropList.txt), all 25 of them.
const CodePoint kWhiteSpace[] = {
    {0x0009, "CHARACTER TABULATION"},
    {0x000A, "LINE FEED"},
    {0x000B, "LINE TABULATION"},
    {0x000C, "FORM FEED"},
    {0x000D, "CARRIAGE RETURN"},
    {0x0020, "SPACE"},
    {0x0085, "NEXT LINE"},
    {0x00A0, "NO-BREAK SPACE"},
    {0x1680, "OGHAM SPACE MARK"},
    {0x2000, "EN QUAD"},
    {0x2001, "EM QUAD"},
    {0x2002, "EN SPACE"},
    {0x2003, "EM SPACE"},
    {0x2004, "THREE-PER-EM SPACE"},
    {0x2005, "FOUR-PER-EM SPACE"},
    {0x2006, "SIX-PER-EM SPACE"},
    {0x2007, "FIGURE SPACE"},
    {0x2008, "PUNCTUATION SPACE"},
    {0x2009, "THIN SPACE"},
    {0x200A, "HAIR SPACE"},
    {0x2028, "LINE SEPARATOR"},
    {0x2029, "PARAGRAPH SEPARATOR"},
    {0x202F, "NARROW NO-BREAK SPACE"},
    {0x205F, "MEDIUM MATHEMATICAL SPACE"},
    {0x3000, "IDEOGRAPHIC SPACE"},
};

// Characters that look blank or that other libraries call space, but that
// are not White_Space.
const CodePoint kNotWhiteSpace[] = {
    {0x0000, "NULL"},
    {0x001C, "INFORMATION SEPARATOR FOUR"},
    {0x001F, "INFORMATION SEPARATOR ONE"},
    {0x0078, "LATIN SMALL LETTER X"},
    {0x00AD, "SOFT HYPHEN"},
    {0x180E, "MONGOLIAN VOWEL SEPARATOR"},
    {0x200B, "ZERO WIDTH SPACE"},
    {0x200C, "ZERO WIDTH NON-JOINER"},
    {0x2060, "WORD JOINER"},
    {0xFEFF, "ZERO WIDTH NO-BREAK SPACE (byte order mark)"},
    {0x3164, "HANGUL FILLER"},
};

// Walks all code points and the table side by side, which works only while `kWhiteSpace` is in
// ascending order without duplicates. An entry out of place would be waited for after `c` had
// passed it, and every later entry would be missed too.
TEST(is_white_space, matches_the_unicode_property_exactly) {
  char32_t next_white = 0;
  std::size_t index = 0;
  // Surrogates are not skipped here: the function takes a code point directly, so nothing has to
  // be encoded, and they must simply give false.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Once the table is used up, 0x110000 stands in as the next value. It is one above the last
    // code point, so `c` never reaches it and the rest are expected to be false.
    next_white = index < std::size(kWhiteSpace) ? kWhiteSpace[index].value : 0x110000;
    const bool expected = c == next_white;
    if (expected) ++index;
    ASSERT_EQ(platform::is_white_space(c), expected)
        << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(trim_white_space, trims_every_white_space_character_from_both_ends) {
  for (const CodePoint& w : kWhiteSpace) {
    const std::string ws = utf8(w.value);
    // The result points into the temporary string, which lives until the end of this full
    // expression. Storing the view in a variable and comparing it later would read freed memory.
    EXPECT_EQ(platform::trim_white_space(ws + "x" + ws), "x") << w.name;
    // A doubled character shows that trimming goes on after the first match; the next line does
    // the same for the other end.
    EXPECT_EQ(platform::trim_white_space(ws + ws + "x"), "x") << w.name;
    EXPECT_EQ(platform::trim_white_space("x" + ws + ws), "x") << w.name;
    EXPECT_EQ(platform::trim_white_space(ws), "") << w.name;
    // The same character between two letters must stay, while the ordinary space and newline
    // around them go.
    const std::string interior = "x" + ws + "y";
    EXPECT_EQ(platform::trim_white_space(" " + interior + "\n"), interior) << w.name;
  }
}

TEST(trim_white_space, keeps_characters_that_are_not_white_space) {
  for (const CodePoint& n : kNotWhiteSpace) {
    const std::string kept = utf8(n.value);
    // Compared as hex because most of these characters are invisible. U+0000 becomes a string of
    // one zero byte, which must not be taken for an empty one.
    EXPECT_EQ(hex(platform::trim_white_space(kept)), hex(kept)) << n.name;
    EXPECT_EQ(hex(platform::trim_white_space(" " + kept + "\t")), hex(kept)) << n.name;
    // A multibyte white space right beside it must not swallow its bytes.
    const std::string ideographic = utf8(0x3000);
    // U+3000 is E3 80 80 and U+200B is E2 80 8B. The shared continuation byte 80 shows why the
    // trimming has to compare whole characters and not single bytes.
    EXPECT_EQ(hex(platform::trim_white_space(ideographic + kept + ideographic)), hex(kept))
        << n.name;
  }
}

struct TrimCase {
  const char* name;
  // Built from plain literals, so an input with a NUL byte would be cut short at it; this table
  // has none.
  std::string input;
  std::string expected;
};

// The multibyte cases check that a cut falls on a character boundary. From C3 A9 E3 80 80 the last
// three bytes go and C3 A9 stays whole. E2 80 8B and E2 80 80 differ only in their last byte, yet
// the first is kept and the second trimmed, in either order. U+0085 is the pair C2 85, so both of
// its bytes must go.
const TrimCase kTrimCases[] = {
    {"empty", "", ""},
    {"nothing to trim", "x", "x"},
    {"interior white space kept", "a \t\n b", "a \t\n b"},
    {"interior and outer", "\r\n a b \r\n", "a b"},
    {"multibyte before trailing multibyte white space", "\xC3\xA9\xE3\x80\x80", "\xC3\xA9"},
    {"zero width space before en quad", "\xE2\x80\x8B\xE2\x80\x80", "\xE2\x80\x8B"},
    {"en quad before zero width space", "\xE2\x80\x80\xE2\x80\x8B", "\xE2\x80\x8B"},
    {"next line is two bytes", "\xC2\x85x\xC2\x85", "x"},
    {"U+FFFD is kept", "\xEF\xBF\xBD ", "\xEF\xBF\xBD"},
};

TEST(trim_white_space, table) {
  for (const TrimCase& c : kTrimCases) {
    EXPECT_EQ(hex(platform::trim_white_space(c.input)), hex(c.expected)) << c.name;
  }
}

TEST(trim_white_space, all_white_space_gives_empty) {
  std::string all;
  // One run that mixes characters of one, two and three bytes, so the scan must change its step
  // size from one character to the next, in both directions.
  for (const CodePoint& w : kWhiteSpace) all += utf8(w.value);
  // With nothing left to keep, the scans from the two ends must not pass each other.
  EXPECT_EQ(platform::trim_white_space(all), "");
  EXPECT_EQ(platform::trim_white_space(all + "x" + all), "x");
}

TEST(trim_white_space, returns_a_view_into_its_argument) {
  // A named string, because the view taken from it is still used in the statements below.
  const std::string text = "  body  ";
  const std::string_view trimmed = platform::trim_white_space(text);
  // Two leading spaces put the view at offset 2 of the original buffer, and "body" makes it 4
  // long. Comparing pointers proves that nothing was copied, which comparing the text could not
  // show.
  EXPECT_EQ(trimmed.data(), text.data() + 2);
  EXPECT_EQ(trimmed.size(), 4u);
}

}  // namespace

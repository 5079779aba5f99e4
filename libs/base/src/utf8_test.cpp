/*
 * Table tests for the UTF-8 helpers: repair and valid-prefix length on well-formed, overlong,
 * surrogate, out-of-range and truncated input; trimming at both ends with the edge cases of the
 * White_Space set; and an exhaustive scan that the classifier admits exactly the listed code
 * points.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// One input with its expected repaired text and the byte length of its valid prefix.
struct RepairCase {
  std::string input;
  std::string repaired;
  std::size_t valid_prefix;
};

TEST(Utf8, ValidationAndRepairFollowMaximalSubparts) {
  const std::string R = "\xEF\xBF\xBD";
  // Each ill-formed case expects one U+FFFD per maximal subpart: a lead byte that cannot start a
  // character is one on its own, while a truncated but possible start such as E2 82 is one for
  // both bytes.
  const RepairCase cases[] = {
      {"", "", 0},
      {"plain ascii", "plain ascii", 11},
      {"\xED\x95\x9C\xEA\xB8\x80", "\xED\x95\x9C\xEA\xB8\x80", 6},  // 한글
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 4},                  // emoji
      {"a\x80"
       "b",
       "a" + R + "b", 1},                      // lone continuation
      {"\xC0\xAF", R + R, 0},                  // overlong lead
      {"\xE0\x80\xAF", R + R + R, 0},          // overlong 3-byte
      {"\xED\xA0\x80", R + R + R, 0},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, 0},  // above U+10FFFF
      {"\xE2\x82", R, 0},                      // truncated: one subpart
      {"x\xF0\x9F\x98", "x" + R, 1},           // truncated 4-byte
      {"\xE2\x82"
       "A",
       R + "A", 0},
      {"\xFF\xFE", R + R, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(base::repair_utf8(c.input), c.repaired);
    EXPECT_EQ(base::valid_utf8_prefix(c.input), c.valid_prefix);
    // Repair must always produce text that validates in full.
    EXPECT_TRUE(base::is_valid_utf8(base::repair_utf8(c.input)));
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    const char* name;
    std::string input;
    std::string trimmed;
  } cases[] = {
      {"empty", "", ""},
      {"ascii blanks", " \t\n\v\f\r ", ""},
      {"no-break space alone", "\u00A0", ""},
      {"em space alone", "\u2003", ""},
      {"ideographic space alone", "\u3000", ""},
      {"mixed at both ends", "\u00A0 \u3000\xED\x95\x9C\u2029\t\u0085", "\xED\x95\x9C"},
      {"inner white space stays", "\u00A0a\u00A0b\u2003", "a\u00A0b"},
      {"zero width space is not white space", "\u200B", "\u200B"},
      {"byte order mark is not white space", "\uFEFF", "\uFEFF"},
      {"mongolian vowel separator is no longer white space", "\u180E", "\u180E"},
      {"information separators are not white space", "\x1C\x1F", "\x1C\x1F"},
      {"just past the space range", "\u200B \u1FFF", "\u200B \u1FFF"},
      {"a lone continuation byte is not a no-break space", "\xA0", "\xA0"},
      {"a truncated em space stays", "\xE2\x80 ", "\xE2\x80"},
      {"a stray continuation byte ends no white space", "a\u3000\x80", "a\u3000\x80"},
      {"ill-formed bytes stay, blanks around them go", " \xFF\u3000", "\xFF"},
      {"overlong space is not a space", "\xC0\xA0", "\xC0\xA0"},
  };
  // Each case also checks is_blank, which holds exactly when trimming leaves nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::trim_unicode_whitespace(c.input), c.trimmed);
    EXPECT_EQ(base::is_blank(c.input), c.trimmed.empty());
  }
}

TEST(Utf8, EveryWhiteSpaceCodePointIsBlank) {
  const char32_t white_space[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                  0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                  0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::size_t count = 0;
  // Scans every code point up to U+10FFFF so that any value the classifier admits beyond the list
  // raises the count.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (base::is_unicode_white_space(c)) ++count;
  }
  EXPECT_EQ(count, std::size(white_space));
  for (const char32_t c : white_space) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(base::is_unicode_white_space(c));
    std::string text;
    // A minimal encoder for one to three bytes is enough, since every listed code point is at most
    // U+3000.
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
    // Doubling checks that trimming keeps going past the first white-space character.
    EXPECT_TRUE(base::is_blank(text + text));
    // White space on each side of one kept character is removed from both ends.
    EXPECT_EQ(base::trim_unicode_whitespace(std::string(text).append("x").append(text)), "x");
  }
}

}  // namespace

/*
 * Tests for the UTF-8 helpers: validation, trimming, counting and repair. Tables of byte sequences
 * pair well-formed text with the ways a sequence can be broken, and the repair test feeds its
 * output back to the validator, so the two must agree on what is well formed.
 */
#include "quorvel/text/utf8.hpp"

#include <gtest/gtest.h>

namespace quorvel::text {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesEachIllFormedShape) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "abc", true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE4\xB8\xAD", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"truncated", "\xE4\xB8", false},
      {"invalid lead", "\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    // The same shape at every position of a longer ASCII text, which is read a word
    // at a time: in a word, across two, at either end.
    for (std::size_t at = 0; at <= 17; ++at) {
      // The padding adds up to 17 bytes, so each shape also meets the eight-byte reads. At 7, a
      // two-byte character has its lead as the last byte of the first eight and its continuation
      // in the next; at 17 a truncated shape ends the text, while before that a 'b' follows it.
      const std::string text = std::string(at, 'a') + c.bytes + std::string(17 - at, 'b');
      EXPECT_EQ(is_valid_utf8(text), c.valid) << c.name << " after " << at << " bytes";
    }
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnBothEndsOnly) {
  EXPECT_EQ(trim_white_space("  a b  "), "a b");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xC2\xA0"), "x");      // U+3000, U+00A0
  // Nothing but white space must give an empty view, with the two-byte U+0085 taken whole.
  EXPECT_EQ(trim_white_space("\xC2\x85\t\n"), "");                // U+0085 is white space
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(Utf8, CountsCodePointsNotBytes) {
  EXPECT_EQ(count_code_points("\xC3\xA9\xC3\xA9"), 2u);
  // A truncated character yields no count at all, not a count of what came before.
  EXPECT_EQ(count_code_points("\xC3"), std::nullopt);
}

TEST(Utf8, ReplacesEachIllFormedSequenceByOneReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // A cut-off prefix that could still have become a character is replaced once: F0 9F 98 before
  // 'x' is one. C0 can start nothing, so C0 AF gives two, and A0 may not follow ED, so the
  // surrogate gives three.
  const Case cases[] = {
      {"well-formed text is kept", "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"truncated character at the end", "ab\xE4\xB8", "ab" + fffd},
      {"truncated character before ASCII", "\xF0\x9F\x98x", fffd + "x"},
      {"lone continuation bytes, one each", "\x80\x80", fffd + fffd},
      {"overlong lead", "\xC0\xAF", fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"invalid lead", "x\xFFy", "x" + fffd + "y"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_ill_formed(c.bytes), c.expected) << c.name;
    EXPECT_TRUE(is_valid_utf8(replace_ill_formed(c.bytes))) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::text

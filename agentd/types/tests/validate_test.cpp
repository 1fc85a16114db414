/*
 * Probes the edges of validate_id and validate_name with tables of named inputs, each run through
 * one loop that also checks the error on refusal. The identifier limit counts bytes, the name
 * limit counts characters.
 */
#include "agentd/types/validate.hpp"

#include <gtest/gtest.h>

namespace agentd::types {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// 128 two-byte characters fill exactly 256 bytes and pass, while 129 make 258 and fail. U+009F is
// the last of the C1 control characters, so U+00A0 just after it is accepted.
TEST(ValidateId, ByteLengthAndControlCharacterEdges) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"256 bytes", std::string(256, 'a'), true},
      {"257 bytes", std::string(257, 'a'), false},
      {"128 two-byte characters", repeat("\xC3\xA9", 128), true},
      {"129 two-byte characters", repeat("\xC3\xA9", 129), false},
      {"tab", "a\tb", false},
      {"line feed", "a\nb", false},
      {"DEL", "a\x7F", false},
      {"U+0085", "a\xC2\x85", false},
      {"U+009F", "a\xC2\x9F", false},
      {"U+00A0", "a\xC2\xA0", true},
      {"spaces", " a b ", true},
      {"ill-formed UTF-8", "a\xFF", false},
  };
  for (const auto& c : cases) {
    auto result = validate_id(c.text);
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!result) {
      EXPECT_EQ(
          result.error(),
          TesselError::create("invalid_params",
                              "Identifier is empty, too long or contains control characters."));
    }
  }
}

TEST(ValidateName, TrimCharacterCountAndControlEdges) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // Length is counted before trimming: a space, 79 letters and a space make 81 and fail, though 79
  // would remain. Eighty three-byte characters pass at 240 bytes. One literal is split because the
  // b after \xA0 would otherwise be read as another hex digit.
  const Case cases[] = {
      {"only spaces", "    ", false},
      {"only ideographic spaces", "\xE3\x80\x80\xE3\x80\x80", false},
      {"letter with spaces", "  a  ", true},
      {"80 characters", std::string(80, 'x'), true},
      {"81 characters", std::string(81, 'x'), false},
      {"81 with surplus spaces", " " + std::string(79, 'x') + " ", false},
      {"80 multibyte characters", repeat("\xE4\xB8\xAD", 80), true},
      {"tab", "a\tb", false},
      {"U+0085", "a\xC2\x85", false},
      {"U+00A0 inside",
       "a\xC2\xA0"
       "b",
       true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto result = validate_name(c.text);
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().message, "Name must contain 1 to 80 printable characters.");
    }
  }
}

}  // namespace
}  // namespace agentd::types

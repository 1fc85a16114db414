/*
 * Fixes which texts the two parsers accept, what the compact writer escapes and where the integer
 * readers' ranges end. The cases are short literal texts, and the integer tests parse each one
 * before handing it to a fresh reader, since a failed flag would carry over to the next case.
 */
#include "quorvel/json/json.hpp"
#include "quorvel/json/lenient.hpp"

#include <gtest/gtest.h>

namespace quorvel::json {
namespace {

TEST(ParseStrict, RefusesDuplicateKeysAtAnyDepthButAllowsEqualKeysInSiblings) {
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(parse_strict(R"({"x":{"a":1,"a":2}})"));
  EXPECT_TRUE(parse_strict(R"({"x":{"a":1},"y":{"a":2}})"));
  EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2}])"));
}

TEST(ParseStrict, RefusesIllFormedUtf8AndBadJson) {
  // C0 AF is an overlong form of '/', which UTF-8 forbids.
  EXPECT_FALSE(parse_strict("\"\xC0\xAF\""));
  EXPECT_FALSE(parse_strict("{"));
  EXPECT_FALSE(parse_strict(""));
}

TEST(ParseStrict, RefusesANulByteAndALeadingByteOrderMark) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after a NUL. Made from a plain C string, the first case would
  // shrink to {"a":"b"}, which is valid, and would test nothing.
  const struct Case {
    const char* name;
    std::string_view text;
  } cases[] = {
      {"text hidden after a NUL", "{\"a\":\"b\"}\0{\"a\":\"c\"}"sv},
      {"NUL after the value", "[1]\0"sv},
      {"NUL inside a string", "[\"a\0b\"]"sv},
      {"byte order mark", "\xEF\xBB\xBF{}"sv},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_strict(c.text)) << c.name;
  // An escaped NUL is a character like any other.
  auto escaped = parse_strict(R"(["a\u0000b"])");
  ASSERT_TRUE(escaped);
  EXPECT_EQ((*escaped)[0].get<std::string>(), std::string("a\0b", 3));
}

TEST(ParseLenient, ARepeatedKeyKeepsItsLaterValueAtAnyDepth) {
  auto value = parse_lenient(R"({"a":1,"b":{"c":"x","c":"y"},"a":2})");
  ASSERT_TRUE(value);
  // The repeated "a" takes the value 2 but stays ahead of "b", where it first stood.
  EXPECT_EQ(dump_compact(*value), R"({"a":2,"b":{"c":"y"}})");
  using namespace std::string_view_literals;
  for (std::string_view text : {"\"\xC0\xAF\""sv, "{"sv, ""sv, "[1]\0"sv, "\xEF\xBB\xBF{}"sv}) {
    EXPECT_FALSE(parse_lenient(text)) << text;
  }
}

TEST(DumpCompact, EscapesOnlyQuoteBackslashAndC0) {
  Json value = Json::object();
  // The quote, the backslash and U+0001 come out escaped; U+007F, the two-byte é and the slash
  // come out as they went in.
  value["t"] = "\"\\\x01\x7F\xC3\xA9/";
  EXPECT_EQ(dump_compact(value), "{\"t\":\"\\\"\\\\\\u0001\x7F\xC3\xA9/\"}");
}

TEST(ObjectReader, ChecksTypesAndIntegerRanges) {
  struct Case {
    const char* text;
    bool ok;
  };
  // 4294967295 is the largest 32-bit value and one more fails. Null and a missing member give no
  // number but leave the reader ok.
  const Case u32_cases[] = {
      {R"({"n":4294967295})", true}, {R"({"n":4294967296})", false}, {R"({"n":-1})", false},
      {R"({"n":1.0})", false},       {R"({"n":null})", true},        {R"({})", true},
      {R"({"n":"1"})", false},
  };
  for (const auto& c : u32_cases) {
    auto value = parse_strict(c.text);
    ASSERT_TRUE(value) << c.text;
    ObjectReader reader(*value);
    reader.optional_u32("n");
    EXPECT_EQ(reader.ok(), c.ok) << c.text;
  }
  // Both ends of the signed range pass and the next number beyond each fails; the positive cases
  // take the unsigned branch, the negative ones the signed branch.
  const Case i32_cases[] = {
      {R"({"n":2147483647})", true},
      {R"({"n":2147483648})", false},
      {R"({"n":-2147483648})", true},
      {R"({"n":-2147483649})", false},
  };
  for (const auto& c : i32_cases) {
    auto value = parse_strict(c.text);
    ObjectReader reader(*value);
    reader.optional_i32("n");
    EXPECT_EQ(reader.ok(), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace quorvel::json

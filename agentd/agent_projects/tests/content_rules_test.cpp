/*
 * Checks how single pieces of a conversation become text and how a tool's result is judged.
 * flatten_part turns one JSON part into text or an image link, flatten_content joins such parts,
 * and tool_text puts a value into a fenced block. The outcome tests give the same JSON to
 * structured_tool_outcome as a parsed value and to text_outcome as text, and expect one answer
 * from both.
 */
#include <gtest/gtest.h>

#include "content_text.hpp"
#include "tool_outcome.hpp"

namespace agentd::agent_projects {
namespace {

// These three texts must match the produced ones byte for byte, so a change of wording has to be
// made in both places.
const std::string kUnsupported = "[图片无法显示：图片来源或格式暂不支持，请在 Mac 查看]";
const std::string kMissing = "[图片无法显示：缺少可用图片内容，请在 Mac 查看]";
const std::string kTooLarge = "[图片无法显示：内嵌图片过大，请在 Mac 查看]";

// The address may be a string, an object's url, a url member or a source object. Only http, https
// and some data:image types become links; SVG, file addresses and control characters, even U+0085
// beyond ASCII, are unsupported, while an absent address or absent data is missing. Spaces, round
// and angle brackets are percent-encoded, since a bare ")" would end the Markdown link early.
TEST(ContentText, ImagePartsBecomeLinksOrSayWhyNot) {
  // The prefix "data:image/png;base64," has 22 bytes, so the whole address is exactly 700,000. The
  // limit counts the prefix too, and one more A exceeds it.
  const std::string big = "data:image/png;base64," + std::string(700'000 - 22, 'A');
  const struct Case {
    const char* name;
    Json part;
    std::string text;
  } cases[] = {
      {"image_url string",
       {{"type", "input_image"}, {"image_url", "https://x.test/a.png"}},
       "![图片](https://x.test/a.png)"},
      {"image_url object",
       {{"type", "image_url"}, {"image_url", {{"url", "http://x.test/b"}}}},
       "![图片](http://x.test/b)"},
      {"url member",
       {{"type", "output_image"}, {"url", "data:image/webp;base64,UklG"}},
       "![图片](data:image/webp;base64,UklG)"},
      {"base64 source",
       {{"type", "image"},
        {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", "/9j/"}}}},
       "![图片](data:image/jpeg;base64,/9j/)"},
      {"url source",
       {{"type", "image"}, {"source", {{"type", "url"}, {"url", "https://x.test/c d(1)<2>.png"}}}},
       "![图片](https://x.test/c%20d%281%29%3C2%3E.png)"},
      {"svg data",
       {{"type", "image"}, {"image_url", "data:image/svg+xml;base64,PHN2"}},
       kUnsupported},
      {"file address", {{"type", "image"}, {"image_url", "file:///etc/passwd"}}, kUnsupported},
      {"control character",
       {{"type", "image"}, {"image_url", "https://x.test/\u0085"}},
       kUnsupported},
      {"exactly 700,000 bytes", {{"type", "image"}, {"image_url", big}}, "![图片](" + big + ")"},
      {"700,001 bytes", {{"type", "image"}, {"image_url", big + "A"}}, kTooLarge},
      {"base64 source without data",
       {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}}}},
       kMissing},
      {"no address", {{"type", "image"}}, kMissing},
      {"text part", {{"type", "output_text"}, {"text", "hi"}}, "hi"},
      {"text part without text", {{"type", "text"}, {"text", 3}}, ""},
      {"unknown part", {{"type", "thinking"}, {"text", "x"}}, ""},
      {"no type", {{"text", "x"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(flatten_part(c.part), c.text) << c.name;
}

// Parts that give no text, here the empty one and the bare number, add no line feed either: the
// answer is "a\nb", not "a\n\n\nb".
TEST(ContentText, FlattenJoinsNonEmptyPartsWithLineFeeds) {
  Json parts = Json::array({{{"type", "text"}, {"text", "a"}},
                            {{"type", "text"}, {"text", ""}},
                            5,
                            {{"type", "input_text"}, {"text", "b"}}});
  EXPECT_EQ(flatten_content(&parts), "a\nb");
  Json text = "";
  EXPECT_EQ(flatten_content(&text), "");
  // Content that is neither text nor an array gives an empty text, as does a null pointer.
  Json number = 5;
  EXPECT_EQ(flatten_content(&number), "");
  EXPECT_EQ(flatten_content(nullptr), "");
}

// The fence is one backtick longer than the longest run in the body and never shorter than three:
// a run of three gives four, a run of five gives six, and runs of one or two leave three.
// Otherwise the body could close its own fence. Strings go in without quotes; other values are
// written as JSON.
TEST(ToolText, BodiesAreFencedLongerThanTheirBackticks) {
  const struct Case {
    const char* name;
    Json value;
    std::string text;
  } cases[] = {
      {"sorted keys, indented, longer fence",
       Json::parse(R"({"b":1,"a":"x```y","c":{"z":[],"y":{}}})"),
       "T\n\n````text\n{\n  \"a\": \"x```y\",\n  \"b\": 1,\n  \"c\": {\n    \"y\": {},\n    \"z\": "
       "[]\n  }\n}\n````"},
      {"string as is", "ls -la", "T\n\n```text\nls -la\n```"},
      {"short backtick runs keep three", "a`b``c", "T\n\n```text\na`b``c\n```"},
      {"five backticks", "`````", "T\n\n``````text\n`````\n``````"},
      {"null", nullptr, "T\n\n```text\nnull\n```"},
      {"false", false, "T\n\n```text\nfalse\n```"},
      {"number", -2.5, "T\n\n```text\n-2.5\n```"},
      {"empty array", Json::array(), "T\n\n```text\n[]\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_text("T", c.value), c.text) << c.name;
}

// An exit code outweighs an error flag: isError false with exit_code 3 is a failure. A known key
// with a value of the wrong type leaves the outcome undetermined, and that includes 1.0 and "1". A
// rejected status needs a reason to count as a result, and a fulfilled one is judged by its value,
// which may itself be rejected.
TEST(ToolOutcome, FlagsPromisesAndResultShapes) {
  using enum ToolOutcome;
  const struct Case {
    const char* json;
    ToolOutcome outcome;
  } cases[] = {
      {R"({"is_error":true})", kFailed},
      {R"({"is_error":false})", kSucceeded},
      {R"({"isError":false,"exit_code":3})", kFailed},
      {R"({"exitCode":0})", kSucceeded},
      {R"({"exit_code":-1})", kFailed},
      {R"({"exit_code":18446744073709551615})", kUndetermined},  // beyond 64 signed bits
      {R"({"exit_code":"1"})", kUndetermined},
      {R"({"is_error":"yes"})", kUndetermined},
      {R"({"exit_code":1.0})", kUndetermined},
      {R"({"status":"rejected","reason":"boom"})", kFailed},
      {R"({"status":"rejected"})", kNotAResult},
      {R"({"status":"fulfilled","value":{"exit_code":0}})", kSucceeded},
      {R"({"status":"fulfilled","value":{"output":"x"}})", kUndetermined},
      {R"({"status":"fulfilled","value":{"status":"rejected","reason":1}})", kFailed},
      {R"({"chunk_id":"c","session_id":"s"})", kUndetermined},
      {R"({"chunk_id":"c"})", kNotAResult},
      {R"([{"exit_code":1}])", kNotAResult},
      {R"("text")", kNotAResult},
  };
  // Both entry points must agree on every case, so a rule changed in one has to hold in the other.
  for (const auto& c : cases) {
    EXPECT_EQ(structured_tool_outcome(Json::parse(c.json)), c.outcome) << c.json;
    EXPECT_EQ(codex_tool_failure::text_outcome(c.json), c.outcome) << c.json;
  }
  EXPECT_EQ(codex_tool_failure::text_outcome("exit code 1"), kNotAResult);
  // The later of two equal keys decides, as the tool's own JSON reader would read it.
  EXPECT_EQ(codex_tool_failure::text_outcome(R"({"exit_code":1,"exit_code":0})"), kSucceeded);
}

// The innermost exit_code of 1 would mean failure if the 100,000 wrappers were opened one by one.
// A reader that recurses once per level could run out of stack on such text, so it must be refused
// instead.
TEST(ToolOutcome, DeeplyNestedTextIsNotAResult) {
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += R"({"status":"fulfilled","value":)";
  deep += R"({"exit_code":1})";
  // The braces balance, so the text is well-formed JSON and only its depth can be the reason for
  // the answer.
  for (int i = 0; i < 100'000; ++i) deep += "}";
  EXPECT_EQ(codex_tool_failure::text_outcome(deep), ToolOutcome::kNotAResult);
}

}  // namespace
}  // namespace agentd::agent_projects

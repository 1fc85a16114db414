/*
 * Checks that a long history is cut down to kHistoryBudgetBytes of JSON text. bounded_history over
 * a complete list gives the reference answer, and read_both_ways writes the same messages to
 * session files and expects both file readers to agree with it. Most histories are sized to the
 * byte, so the tests depend on message_size being exact, which a test of its own compares with the
 * written JSON. The rest check how shortened_for_budget cuts texts and replaces inline images.
 */
#include "history_budget.hpp"

#include <gtest/gtest.h>

#include "agentd/agent_projects/agent_projects.hpp"
#include "history_fixture.hpp"

namespace agentd::agent_projects {
namespace {

using testing::TempHome;
using testing::zstd_compress;

constexpr std::string_view kNotice =
    "此对话较长，当前仅显示部分记录；部分图片或内容已省略，完整记录请在 Mac 查看。";
// Appended after the kept part of a text and not counted in that part's limit.
constexpr std::string_view kShortened = "\n[内容已截短，完整记录请在 Mac 查看]";

AgentMessage user(std::string text, std::optional<std::string> timestamp = "T") {
  return AgentMessage{"user", std::move(text), std::move(timestamp), {}, {}, {}, {}, {}};
}

// Two bytes for the array's brackets and one per message for a comma. The last message has no
// comma, so this is one more than the length of the JSON text.
std::size_t whole_size(const std::vector<AgentMessage>& messages) {
  std::size_t total = 2;
  for (const auto& message : messages) total += message_size(message) + 1;
  return total;
}

// Messages of 'a' texts; the last one is sized so that the whole history measures `total`.
std::vector<AgentMessage> history_measuring(std::size_t total, std::vector<std::size_t> lengths) {
  std::vector<AgentMessage> messages;
  for (auto length : lengths) messages.push_back(user(std::string(length, 'a')));
  messages.push_back(user(""));
  // Each 'a' takes one byte in JSON, so the size grows by exactly the number added. The total must
  // not be less than what the messages already measure, since the unsigned subtraction would wrap
  // round.
  messages.back().text.assign(total - whole_size(messages), 'a');
  return messages;
}

// The history as a claude session file (read backwards) and as a compressed codex session
// (read forwards): both must give the same answer as the budget over the whole list.
std::vector<std::vector<AgentMessage>> read_both_ways(const std::vector<AgentMessage>& messages) {
  std::string claude, codex;
  for (const auto& m : messages) {
    // A missing timestamp is written as null, so that it can be read back as missing.
    Json timestamp = m.timestamp ? Json(*m.timestamp) : Json(nullptr);
    claude += Json{{"type", m.role}, {"timestamp", timestamp}, {"message", {{"content", m.text}}}}
                  .dump() +
              "\n";
    codex += Json{{"type", "response_item"},
                  {"timestamp", timestamp},
                  {"payload", {{"type", "message"}, {"role", m.role}, {"content", m.text}}}}
                 .dump() +
             "\n";
  }
  // Both files stand for a thread with the id t, and the agent's name decides which of them is
  // read.
  TempHome home;
  home.write(".claude/projects/p/t.jsonl", claude);
  home.write(".codex/sessions/rollout-t.jsonl.zst", zstd_compress(codex));
  return {list_thread_messages("claude", "t", home.path()),
          list_thread_messages("codex", "t", home.path())};
}

// The budget is 899,999 bytes by the measure of whole_size. A history of exactly that size gets no
// notice and loses nothing.
TEST(HistoryBudget, ExactlyAtTheLimitIsAnsweredWhole) {
  auto messages =
      history_measuring(kHistoryBudgetBytes, {150'000, 150'000, 150'000, 150'000, 150'000});
  ASSERT_EQ(whole_size(messages), 899'999u);
  EXPECT_EQ(bounded_history(messages), messages);
  for (const auto& answer : read_both_ways(messages)) EXPECT_EQ(answer, messages);
}

TEST(HistoryBudget, OneByteOverPutsTheNoticeFirstAndDropsTheOldest) {
  auto messages =
      history_measuring(kHistoryBudgetBytes + 1, {150'000, 150'000, 150'000, 150'000, 150'000});
  std::vector<AgentMessage> expected = {
      AgentMessage{"assistant", std::string(kNotice), {}, {}, {}, {}, {}, {}}};
  // Only the first message goes: giving up its 150,000 bytes makes ample room for the notice.
  expected.insert(expected.end(), messages.begin() + 1, messages.end());
  EXPECT_EQ(bounded_history(messages), expected);
  for (const auto& answer : read_both_ways(messages)) EXPECT_EQ(answer, expected);
  EXPECT_LE(to_json_text(expected).size(), kHistoryBudgetBytes);
}

TEST(HistoryBudget, CutKeepsExactlyTheNewestMessagesThatFit) {
  // Three small messages and a large old one: the cut keeps the newest ones whose sizes
  // with the notice add up to at most the limit, and no more.
  const std::size_t notice =
      message_size(AgentMessage{"assistant", std::string(kNotice), {}, {}, {}, {}, {}, {}});
  std::vector<AgentMessage> newest = {user("x"), user("y"), user("z")};
  // The 3 is the two brackets and the notice's own separator, the same count as in whole_size.
  std::size_t kept_size = notice + 3;
  for (const auto& m : newest) kept_size += message_size(m) + 1;
  for (std::size_t slack : {0, 1}) {
    // The oldest message never fits; the fillers before the newest three leave `slack`
    // bytes of the budget unused, the last of them sized to the byte.
    std::vector<AgentMessage> messages = {user(std::string(250'000, 'o'))};
    std::size_t used = kept_size;
    // Four fillers of 200,000 leave under 100,000 bytes for the last one, so the oldest message
    // with its 250,000 cannot fit. All these texts stay below 256,000 bytes, so none is shortened
    // and the sizes hold.
    for (int i = 0; i < 4; ++i) {
      messages.push_back(user(std::string(200'000, 'f')));
      used += message_size(messages.back()) + 1;
    }
    const std::size_t empty = message_size(user("")) + 1;
    // Takes up what is left after the notice, the four fillers, the newest three and this
    // message's own fixed bytes, less the slack.
    messages.push_back(user(std::string(kHistoryBudgetBytes - slack - used - empty, 'g')));
    messages.insert(messages.end(), newest.begin(), newest.end());

    auto answer = bounded_history(messages);
    ASSERT_EQ(answer.size(), messages.size()) << slack;  // the notice replaces the oldest
    EXPECT_EQ(answer[0].text, kNotice);
    EXPECT_TRUE(std::equal(answer.begin() + 1, answer.end(), messages.begin() + 1)) << slack;
    std::size_t sum = notice + 3;
    for (std::size_t i = 1; i < answer.size(); ++i) sum += message_size(answer[i]) + 1;
    EXPECT_EQ(sum, kHistoryBudgetBytes - slack);
    for (const auto& read : read_both_ways(messages)) EXPECT_EQ(read, answer) << slack;
  }
}

// Texts are shortened before it is decided which messages fit. At 300,000 and 700,000 bytes the
// two do not fit together, but cut to 256,000 each they both stay, so the answer is the notice and
// two messages.
TEST(HistoryBudget, LongTextsAreShortenedAndThenFit) {
  std::vector<AgentMessage> messages = {user(std::string(300'000, 'a')),
                                        user(std::string(700'000, 'b'))};
  auto answer = bounded_history(messages);
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0].text, kNotice);
  EXPECT_EQ(answer[1].text, std::string(256'000, 'a') + std::string(kShortened));
  EXPECT_EQ(answer[2].text, std::string(256'000, 'b') + std::string(kShortened));
  for (const auto& read : read_both_ways(messages)) EXPECT_EQ(read, answer);
}

// The bulk is in the timestamp, which shortening does not touch. Once the newest message does not
// fit, older ones are not tried, although "old" alone would fit easily.
TEST(HistoryBudget, NewestMessageLargerThanTheBudgetLeavesTheNoticeAlone) {
  std::vector<AgentMessage> messages = {user("old"), user("new", std::string(900'000, '1'))};
  auto answer = bounded_history(messages);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].text, kNotice);
  for (const auto& read : read_both_ways(messages)) EXPECT_EQ(read, answer);
  // An empty history stays empty and gets no notice.
  EXPECT_TRUE(bounded_history({}).empty());
}

// The limit is 256,000 bytes as written in JSON, not characters. A quotation mark takes two, so
// 128,000 stay; a control such as \x01 takes six, so 42,666 stay (255,996 bytes), since one more
// would reach 256,002. Characters are kept or dropped whole: 255,999 letters leave one byte, too
// little for the two of "é".
TEST(HistoryBudget, ShorteningCountsEscapedBytes) {
  const std::string cut = std::string(kShortened);
  const struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"256,000 letters stay", std::string(256'000, 'a'), std::string(256'000, 'a')},
      {"one more letter is cut", std::string(256'001, 'a'), std::string(256'000, 'a') + cut},
      {"quotation marks count two", std::string(128'001, '"'), std::string(128'000, '"') + cut},
      {"line feeds count two", std::string(128'000, '\n'), std::string(128'000, '\n')},
      {"other controls count six", std::string(42'667, '\x01'), std::string(42'666, '\x01') + cut},
      {"delete counts one", std::string(256'000, '\x7f'), std::string(256'000, '\x7f')},
      {"a character is never split", std::string(255'999, 'a') + "é",
       std::string(255'999, 'a') + cut},
      // A text that is not UTF-8 is cut only where every character up to the cut is whole.
      {"an ill-formed byte before the limit leaves the text whole",
       "\xff" + std::string(300'000, 'a'), "\xff" + std::string(300'000, 'a')},
      {"an ill-formed byte after the cut does not stop it", std::string(256'001, 'a') + "\xff",
       std::string(256'000, 'a') + cut},
      {"a stray continuation byte at the limit leaves the text whole",
       std::string(256'000, 'a') + "\x80", std::string(256'000, 'a') + "\x80"},
      {"a cut-off character at the limit leaves the text whole",
       std::string(256'000, 'a') + "\xe4\xb8"
                                   "a",
       std::string(256'000, 'a') + "\xe4\xb8"
                                   "a"},
      {"three-byte characters",
       [] {
         std::string s;
         // 85,334 characters of three bytes are 256,002 bytes, two over the limit; 85,333 are
         // 255,999 and fit.
         for (int i = 0; i < 85'334; ++i) s += "中";
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 85'333; ++i) s += "中";
         return s + cut;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortened_for_budget(user(c.text)).text, c.expected) << c.name;
  }
}

// The budget is reckoned from message_size, so a difference of one byte from the real writer would
// shift every cut. The cases cover unset against empty fields, escapes of different lengths and
// ill-formed UTF-8, in more fields than just the text.
TEST(HistoryBudget, MessageSizeIsTheLengthOfItsJsonText) {
  const std::string escapes = "\"\\\b\t\n\f\r\x01\x1f\x7f/";
  // Holds characters of two, three and four UTF-8 bytes, and two separators that some JSON writers
  // escape.
  const std::string wide = "é中😀\u0085\u2028";
  // The length is given because a constructor from the pointer alone would stop at the NUL.
  const std::string nul("a\0b", 3);
  const struct Case {
    const char* name;
    AgentMessage message;
  } cases[] = {
      {"nulls", AgentMessage{"user", "hi", {}, {}, {}, {}, {}, {}}},
      {"empty texts", AgentMessage{"", "", "", "", "", "", {}, ""}},
      {"every field", AgentMessage{"tool", "out", "T", "call_1", "Bash", "output", false, {}}},
      {"failed tool", AgentMessage{"tool", "", {}, "c", {}, "input", true, "final_answer"}},
      {"escapes in every text",
       AgentMessage{escapes, escapes, escapes, escapes, escapes, escapes, {}, escapes}},
      {"characters beyond ASCII", AgentMessage{"user", wide, wide, wide, wide, wide, {}, wide}},
      {"a NUL byte", AgentMessage{"user", nul, nul, {}, {}, {}, {}, {}}},
      // The writer replaces ill-formed UTF-8, which changes the length.
      {"ill-formed text", AgentMessage{"user",
                                       "a\xff\xe4\xb8"
                                       "b\x80",
                                       {},
                                       {},
                                       {},
                                       {},
                                       {},
                                       {}}},
      {"ill-formed timestamp", AgentMessage{"user", "a", "\xc3", {}, {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_size(c.message), to_json_text(c.message).size()) << c.name;
  }
}

TEST(HistoryBudget, AMessageWhoseImagesTheCutDropsIsSizedAfresh) {
  // Whole, the old message's inline image overruns the budget; without it, it fits.
  const std::string image = "![图片](data:image/png;base64," + std::string(700'000, 'A') + ")";
  std::vector<AgentMessage> messages = {user("before " + image + " after"),
                                        user(std::string(200'000, 'n'))};
  // The image data and the newer text alone come to 900,000 bytes, one over the budget. If the old
  // message kept the size measured with its image, it would be dropped and only two entries would
  // remain.
  auto answer = bounded_history(messages);
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0].text, kNotice);
  EXPECT_EQ(answer[1].text, "before [图片无法显示：对话过长，内嵌图片请在 Mac 查看] after");
  // Compared inside EXPECT_TRUE, so a failure does not print texts of hundreds of thousands of
  // bytes.
  EXPECT_TRUE(answer[2] == messages[1]);
  for (const auto& read : read_both_ways(messages)) EXPECT_TRUE(read == answer);
}

// The texts are tiny, so the replacement does not depend on size: shortened_for_budget replaces
// each inline image that has its closing parenthesis. A link to a web address stays, and so does
// an image left open at the end, because nothing marks where it stops.
TEST(HistoryBudget, InlineImagesAreReplacedWhenCutting) {
  const std::string dropped = "[图片无法显示：对话过长，内嵌图片请在 Mac 查看]";
  const struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"a ![图片](data:image/png;base64,AAAA) b ![图片](data:image/gif;base64,B) c",
       "a " + dropped + " b " + dropped + " c"},
      {"![图片](https://x/y.png) stays", "![图片](https://x/y.png) stays"},
      {"x ![图片](data:image/png;base64,AAAA) open ![图片](data:image/png;base64,AAAA",
       "x " + dropped + " open ![图片](data:image/png;base64,AAAA"},
      {"![图片](data:image/)", dropped},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shortened_for_budget(user(c.text)).text, c.expected) << c.text;
}

}  // namespace
}  // namespace agentd::agent_projects

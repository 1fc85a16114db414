// What a thread's answer costs in memory: the messages the answer can hold and one line at
// a time, whatever the length of the history or of its lines.

#include <gtest/gtest.h>

#include "agentd/agent_projects/agent_projects.hpp"
#include "heap_peak.hpp"
#include "history_budget.hpp"
#include "history_fixture.hpp"
#include "line_reader.hpp"

namespace agentd::agent_projects {
namespace {

using testing::codex_user;
using testing::TempHome;
using testing::zstd_compress;

// Far above what an answer and the longest line take, far below what the histories below
// took while every message, or every byte of a line, was held.
constexpr std::size_t kAnswerMemoryBytes = 32u << 20;

std::string claude_user(std::string_view text) {
  Json line = {{"type", "user"}, {"timestamp", "T"}, {"message", {{"content", text}}}};
  return line.dump() + "\n";
}

// `count` ordinary user lines, numbered, of about 150 bytes each; written by hand, since
// dumping each through the JSON writer takes most of the test's time.
std::string many_codex_lines(std::size_t count) {
  const std::string frame = codex_user("message ");
  const std::size_t text_end = frame.find(R"("}]}})");
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) {
    lines.append(frame, 0, text_end).append(std::to_string(i)).append(frame, text_end);
  }
  return lines;
}

std::vector<std::string> texts(const std::vector<AgentMessage>& messages) {
  std::vector<std::string> result;
  for (const auto& message : messages) result.push_back(message.text);
  return result;
}

TEST(HistoryMemory, AnswerTakesMemoryOfTheBudgetNotOfTheHistory) {
  const std::string long_text(32u << 20, 'a');
  const struct Case {
    const char* name;
    const char* agent;
    std::filesystem::path file;
    std::string content;
    bool compressed;
  } cases[] = {
      {"a long compressed session", "codex", ".codex/sessions/rollout-t.jsonl.zst",
       many_codex_lines(150'000), true},
      {"one long line, compressed", "codex", ".codex/sessions/rollout-t.jsonl.zst",
       codex_user("first") + codex_user(long_text) + codex_user("last"), true},
      {"one long line, plain", "claude", ".claude/projects/p/t.jsonl",
       claude_user("first") + claude_user(long_text) + claude_user("last"), false},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.write(c.file, c.compressed ? zstd_compress(c.content) : c.content);
    testing::reset_heap_peak();
    const std::size_t before = testing::heap_bytes();
    const auto answer = list_thread_messages(c.agent, "t", home.path());
    const std::size_t peak = testing::heap_peak_bytes() - before;
    EXPECT_LT(peak, kAnswerMemoryBytes) << c.name << ": " << (peak >> 20) << " MiB";
    EXPECT_FALSE(answer.empty()) << c.name;
    EXPECT_LE(to_json_text(answer).size(), kHistoryBudgetBytes) << c.name;
  }
}

TEST(HistoryMemory, LinesLongerThanTheLimitArePassedOverBothWays) {
  // A line of exactly the limit is read (and cut by the budget); one byte more and it is
  // passed over like a line that is not JSON, the lines around it kept.
  const std::string claude_frame = claude_user("");
  const std::string codex_frame = codex_user("");
  const auto filler = [](const std::string& frame, std::size_t line_length) {
    // The frame's text is empty; its line feed is not part of the line.
    return std::string(line_length - (frame.size() - 1), 'b');
  };
  for (const std::size_t extra : {0, 1}) {
    const std::size_t length = kMaxHistoryLineBytes + extra;
    const std::string claude_long = claude_user(filler(claude_frame, length));
    const std::string codex_long = codex_user(filler(codex_frame, length));
    ASSERT_EQ(claude_long.size(), length + 1);
    ASSERT_EQ(codex_long.size(), length + 1);
    const std::vector<std::string> around = {"first", "last"};
    TempHome home;
    home.write(".claude/projects/p/t.jsonl",
               claude_user("first") + claude_long + claude_user("last"));
    home.write(".codex/sessions/rollout-t.jsonl.zst",
               zstd_compress(codex_user("first") + codex_long + codex_user("last")));
    for (const char* agent : {"claude", "codex"}) {
      const auto answer = texts(list_thread_messages(agent, "t", home.path()));
      if (extra > 0) {
        EXPECT_EQ(answer, around) << agent;
      } else {
        // The notice, then every line with the long text shortened.
        ASSERT_EQ(answer.size(), 4u) << agent;
        EXPECT_EQ(answer[1], "first") << agent;
        EXPECT_TRUE(answer[2].starts_with("bbbb")) << agent;
        EXPECT_EQ(answer[3], "last") << agent;
      }
    }
    // The last line of a file, without a line feed, and the first.
    TempHome ends;
    std::string last = claude_long;
    last.pop_back();
    ends.write(".claude/projects/p/t.jsonl", claude_long + claude_user("middle") + last);
    EXPECT_EQ(texts(list_thread_messages("claude", "t", ends.path())).size(), extra > 0 ? 1u : 4u);
  }
}

}  // namespace
}  // namespace agentd::agent_projects

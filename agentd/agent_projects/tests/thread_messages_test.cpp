/*
 * Feeds hand-built session files to list_thread_messages and compares the messages that come back.
 * A test fills a TempHome with claude or codex files, asks for a thread by agent and identifier,
 * and looks either at the texts alone or at whole AgentMessage records. The tests go roughly from
 * finding the one file an identifier means, through splitting a plain or compressed file into
 * lines, to turning a line into no message, one or several. Tests share no state, since each home
 * is created for its test and removed with it.
 */
#include <gtest/gtest.h>

#include "agentd/agent_projects/agent_projects.hpp"
#include "history_fixture.hpp"

namespace agentd::agent_projects {
namespace {

using testing::codex_user;
using testing::TempHome;
using testing::zstd_compress;

// A claude session line of a user message, line feed included. The content is a plain string here,
// the short form of the list of parts that the ClaudeLines tests also use.
std::string claude_user(std::string_view text,
                        std::string_view timestamp = "2024-01-01T00:00:00Z") {
  Json line = {{"type", "user"}, {"timestamp", timestamp}, {"message", {{"content", text}}}};
  return line.dump() + "\n";
}

// Keeps only the texts, for tests where the role, time and tool fields do not matter.
std::vector<std::string> texts(const std::vector<AgentMessage>& messages) {
  std::vector<std::string> result;
  for (const auto& message : messages) result.push_back(message.text);
  return result;
}

// A message with no tool data and no assistant phase: the five fields after the timestamp stay
// empty.
AgentMessage plain(std::string role, std::string text, std::optional<std::string> timestamp) {
  return AgentMessage{std::move(role), std::move(text), std::move(timestamp), {}, {}, {}, {}, {}};
}

// The two agents match differently. For claude the identifier must equal the file name without its
// last extension, so "ab" finds neither abc nor abcd. For codex it is enough that the file name
// holds the identifier, as "019" is held by two names here.
TEST(ThreadFiles, IdentifiersFindTheirOwnFileOnly) {
  TempHome home;
  home.write(".claude/projects/p1/abc.jsonl", claude_user("abc"));
  home.write(".claude/projects/p2/sub/abcd.jsonl", claude_user("abcd"));
  home.write(".claude/projects/p2/a.jsonl", claude_user("a"));
  home.write(".claude/projects/p2/a.b.jsonl", claude_user("a.b"));
  home.write(".codex/sessions/2024/01/rollout-2024-abc.jsonl", codex_user("codex abc"));
  home.write(".codex/sessions/2024/02/rollout-2024-019.x.jsonl", codex_user("codex 019.x"));
  home.write(".codex/sessions/2024/02/rollout-2024-019.jsonl", codex_user("codex 019"));
  // The text in each file repeats its identifier, so `texts` shows which file was read. An unknown
  // agent, or a known one in another case such as "Claude", gives an empty answer and no error.
  const struct Case {
    std::string_view agent;
    std::string_view thread;
    std::vector<std::string> texts;
  } cases[] = {
      {"claude", "abc", {"abc"}},
      {"claude", "abc.jsonl", {"abc"}},
      {"claude", "abcd", {"abcd"}},
      {"claude", "ab", {}},
      {"claude", "a.b", {"a.b"}},  // not cut at its dot, which would find a.jsonl
      {"claude", "a", {"a"}},
      {"claude", "", {}},
      {"claude", ".jsonl", {}},
      {"claude", ".b", {}},
      {"codex", "abc", {"codex abc"}},
      {"codex", "019.x", {"codex 019.x"}},
      {"codex", "019", {"codex 019"}},  // 019.jsonl sorts before 019.x.jsonl
      {"codex", "", {}},                // not the first file found
      {"codex", ".y", {}},
      {"codex", "zzz", {}},
      {"mirel", "abc", {}},
      {"Claude", "abc", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(list_thread_messages(c.agent, c.thread, home.path())), c.texts)
        << c.agent << " " << c.thread;
  }
}

// Pins the walk order, because with several matches it decides which history a user sees. Entries
// of a folder are taken in byte order and a sub-folder is walked when its turn comes, so
// "p/a/t.jsonl" comes before "p/t.jsonl": "a" sorts before "t.jsonl".
TEST(ThreadFiles, OfSeveralMatchesTheFirstDepthFirstInByteOrderIsRead) {
  // Each file's only message is its path below the agent's folder, so the answer names
  // the file that was read. A path ending in "/" is an empty folder; one with a link
  // target is a symbolic link to that path below the home.
  struct Entry {
    std::string_view path;
    std::string_view link_target = {};
  };
  const struct Case {
    std::string_view name;
    std::string_view agent;
    std::string_view thread;
    // Created in this order, which often differs from the walk order, so that an answer following
    // creation order would fail.
    std::vector<Entry> entries;
    std::string_view read;  // empty: nothing
  } cases[] = {
      {"a sub-folder sorting first is walked before its sibling file",
       "claude",
       "t",
       {{"p/t.jsonl"}, {"p/a/t.jsonl"}},
       "p/a/t.jsonl"},
      {"a deep file of an earlier folder wins over a shallow later one",
       "claude",
       "t",
       {{"q/t.jsonl"}, {"p/x/y/t.jsonl"}},
       "p/x/y/t.jsonl"},
      {"names compare by byte, not by locale or number",
       "claude",
       "t",
       {{"a/t.jsonl"}, {"B/t.jsonl"}, {"p9/t.jsonl"}, {"p10/t.jsonl"}},
       "B/t.jsonl"},
      {"any last extension counts, and sorts by its bytes",
       "claude",
       "t",
       {{"p/t.jsonl"}, {"p/t.bak"}},
       "p/t.bak"},
      {"a folder with a matching name is walked, not read",
       "claude",
       "t",
       {{"t.jsonl/other.jsonl"}, {"u/t.jsonl"}},
       "u/t.jsonl"},
      {"a folder with a matching name can hold the match",
       "claude",
       "t",
       {{"t.jsonl/t.jsonl"}, {"u/t.jsonl"}},
       "t.jsonl/t.jsonl"},
      {"a folder with a matching name and no match inside finds nothing",
       "claude",
       "t",
       {{"t.jsonl/"}, {"t/"}},
       ""},
      {"empty folders are passed over",
       "claude",
       "t",
       {{"a/"}, {"b/c/"}, {"d/t.jsonl"}},
       "d/t.jsonl"},
      {"a linked file with a matching name is read where it is listed",
       "claude",
       "t",
       {{"b/t.jsonl"}, {"a/t.jsonl", ".claude/projects/z/other.jsonl"}, {"z/other.jsonl"}},
       "z/other.jsonl"},
      {"a linked folder is walked where it is listed",
       "claude",
       "t",
       {{"b/t.jsonl"}, {"a", ".claude/projects/z"}, {"z/t.jsonl"}},
       "z/t.jsonl"},
      {"codex: the first name holding the identifier, folders first in their order",
       "codex",
       "abc",
       {{"2024/02/a-abc.jsonl"}, {"2024/01/z-abc.jsonl"}, {"2024/01/y.jsonl"}},
       "2024/01/z-abc.jsonl"},
      {"codex: a folder whose name holds the identifier is walked, not read",
       "codex",
       "abc",
       {{"2024/abc/x.jsonl"}, {"2024/b-abc.jsonl"}},
       "2024/b-abc.jsonl"},
  };
  for (const auto& c : cases) {
    TempHome home;
    // The folder the walk starts from; the paths in `entries` are relative to it, while link
    // targets are relative to the home.
    const std::filesystem::path root = c.agent == "codex" ? ".codex/sessions" : ".claude/projects";
    for (const auto& entry : c.entries) {
      const std::string path(entry.path);
      if (!entry.link_target.empty()) {
        std::filesystem::create_directories((home.path() / root / path).parent_path());
        // The link may be made before its target exists, as with "a/t.jsonl", whose target is the
        // next entry. Only the target's content names a path, so a linked file is expected to
        // answer with the path it points to.
        std::filesystem::create_symlink(home.path() / entry.link_target, home.path() / root / path);
      } else if (path.ends_with('/')) {
        std::filesystem::create_directories(home.path() / root / path);
      } else {
        // The path serves as the message text, which is how the answer tells the files apart.
        home.write(root / path, c.agent == "codex" ? codex_user(path) : claude_user(path));
      }
    }
    std::vector<std::string> expected;
    // An empty `read` must leave the list empty; adding it would expect one message with an empty
    // text.
    if (!c.read.empty()) expected.emplace_back(c.read);
    EXPECT_EQ(texts(list_thread_messages(c.agent, c.thread, home.path())), expected) << c.name;
  }
}

// "a" sorts before "b", so the walk meets the loop back to the sessions folder first and has to
// come out of it to reach the file. That file lies outside the sessions folder and can only be
// found through the link "b".
TEST(ThreadFiles, LinkedFoldersAreFollowedOnceAndCyclesEnd) {
  TempHome home;
  home.write("archive/rollout-linked.jsonl", codex_user("linked"));
  std::filesystem::create_directories(home.path() / ".codex/sessions/a");
  std::filesystem::create_directory_symlink(home.path() / ".codex/sessions",
                                            home.path() / ".codex/sessions/a/loop");
  std::filesystem::create_directory_symlink(home.path() / "archive",
                                            home.path() / ".codex/sessions/b");
  EXPECT_EQ(texts(list_thread_messages("codex", "linked", home.path())),
            std::vector<std::string>{"linked"});
}

TEST(ThreadFiles, CompressedCodexSessionIsDecoded) {
  TempHome home;
  const std::string lines = codex_user("one") + codex_user("two") + codex_user("three");
  home.write(".codex/sessions/2024/rollout-2024-abc.jsonl.zst", zstd_compress(lines));
  EXPECT_EQ(texts(list_thread_messages("codex", "abc", home.path())),
            (std::vector<std::string>{"one", "two", "three"}));
  // A zst file of claude's is not decoded: its bytes are not UTF-8 lines.
  home.write(".claude/projects/p/zz.zst", zstd_compress(claude_user("x")));
  // The name does match, since any last extension counts for claude, so the empty answer comes
  // from reading the file and not from failing to find it.
  EXPECT_TRUE(list_thread_messages("claude", "zz", home.path()).empty());
}

TEST(ThreadFiles, CompressedSessionEndingAtTheReadBufferKeepsItsLastLine) {
  // The reader decodes 65,536 bytes at a time; a stream whose content ends exactly
  // there once read as cut, dropping a last line without its line feed.
  for (std::size_t size : {std::size_t{65536}, std::size_t{131072}, std::size_t{65537}}) {
    TempHome home;
    const std::string last = codex_user("last");
    std::string content = codex_user("first");
    // The filler brings the content to exactly `size`: its added line feed makes up for the one
    // cut from the last line. Being no JSON, the filler line is skipped and leaves no message.
    content += std::string(size - content.size() - last.size(), 'x') + "\n";
    content += last.substr(0, last.size() - 1);  // no line feed at the end
    ASSERT_EQ(content.size(), size);
    home.write(".codex/sessions/rollout-t.jsonl.zst", zstd_compress(content));
    EXPECT_EQ(texts(list_thread_messages("codex", "t", home.path())),
              (std::vector<std::string>{"first", "last"}))
        << size;
  }
}

// Damage in a compressed file must cost only what lies behind it. The answer has to be an unbroken
// run of messages from the start, without an error and without a half line.
TEST(ThreadFiles, DamagedCompressedStreamKeepsTheLinesBeforeTheDamage) {
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += codex_user("line " + std::to_string(i));
  const std::string whole = zstd_compress(lines);
  // Makes sure that the stream is long enough for the cuts below to leave a real part of it.
  ASSERT_GT(whole.size(), 1000u);

  const struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::size_t> count;  // exact when the damage falls between lines
  } cases[] = {
      {"cut short", whole.substr(0, whole.size() / 2), std::nullopt},
      {"last byte missing", whole.substr(0, whole.size() - 1), std::nullopt},
      {"garbage after the frame", whole + "garbage!", 2000},
      {"second frame damaged",
       [&] {
         // Splits the same 2000 lines into two frames of 1000, so that damage at the start of the
         // second falls exactly between two lines.
         std::string first_half, second_half;
         for (int i = 0; i < 2000; ++i)
           (i < 1000 ? first_half : second_half) += codex_user("line " + std::to_string(i));
         std::string second = zstd_compress(second_half);
         second[0] = '\x00';  // no longer a frame's magic number
         return zstd_compress(first_half) + second;
       }(),
       1000},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.write(".codex/sessions/rollout-t.jsonl.zst", c.bytes);
    auto messages = list_thread_messages("codex", "t", home.path());
    if (c.count) {
      EXPECT_EQ(messages.size(), *c.count) << c.name;
    } else {
      // Where a cut lands among the lines depends on how the compressor laid out its blocks, so
      // only the bounds are checked: something is lost, but not everything.
      EXPECT_LT(messages.size(), 2000u) << c.name;
      EXPECT_GT(messages.size(), 0u) << c.name;
    }
    // Message i must be line i, which shows that nothing is missing or out of order before the
    // damage. The assertion ends the test at the first mismatch, since one shift would make every
    // later message fail too.
    for (std::size_t i = 0; i < messages.size(); ++i) {
      ASSERT_EQ(messages[i].text, "line " + std::to_string(i)) << c.name;
    }
  }
  // Intact frames one after the other read as a single stream: the end of the first is not the end
  // of the file.
  TempHome two_frames;
  two_frames.write(".codex/sessions/rollout-t.jsonl.zst",
                   zstd_compress(codex_user("a")) + zstd_compress(codex_user("b")));
  EXPECT_EQ(texts(list_thread_messages("codex", "t", two_frames.path())),
            (std::vector<std::string>{"a", "b"}));
}

// A line that is not JSON, an empty one or one of another type is skipped, and reading goes on.
// Invalid UTF-8 ends the history there: the lines before it are kept and "after the stop" is lost,
// though it is well formed. The "windows" line ends in a carriage return and a line feed and still
// counts.
TEST(ThreadLines, BadUtf8StopsReadingWhileOtherBadLinesAreSkipped) {
  const std::string content =
      claude_user("first") + "not json\n" + "\n" +
      R"({"type":"summary","summary":"x"})"
      "\n" +
      claude_user("second") +
      R"({"type":"user","message":{"content":"dup"},"type":"user"})"
      "\n" +
      claude_user("windows").insert(claude_user("windows").size() - 1, "\r") +
      "{\"type\":\"user\",\"message\":{\"content\":\"\xc3\x28\"}}\n" +
      claude_user("after the stop");
  // Both ways of reading must agree. The plain file is read from its end, so it meets "after the
  // stop" before the bad line and still has to leave it out.
  for (bool compressed : {false, true}) {
    TempHome home;
    if (compressed) {
      // The same lines in a codex file, to show both readers stop at the same line.
      std::string codex;
      for (auto text : {"first", "second", "dup", "windows"}) codex += codex_user(text);
      codex +=
          "{\"type\":\"response_item\",\"payload\":{\"role\":\"user\",\"content\":\"\xff\"}}\n";
      codex += codex_user("after the stop");
      home.write(".codex/sessions/rollout-t.jsonl.zst", zstd_compress(codex));
      EXPECT_EQ(texts(list_thread_messages("codex", "t", home.path())),
                (std::vector<std::string>{"first", "second", "dup", "windows"}));
    } else {
      home.write(".claude/projects/p/t.jsonl", content);
      // A repeated key is still JSON: the "dup" line counts.
      EXPECT_EQ(texts(list_thread_messages("claude", "t", home.path())),
                (std::vector<std::string>{"first", "second", "dup", "windows"}));
    }
  }
}

// Opening a pipe for reading normally waits until someone writes to it, so a reader that took it
// for a session file could hang here. Both the message and the project listing must pass over it,
// although its name matches.
TEST(ThreadFiles, ANamedPipeIsNotRead) {
  TempHome home;
  std::filesystem::create_directories(home.path() / ".claude/projects/p");
  ASSERT_EQ(::mkfifo((home.path() / ".claude/projects/p/t.jsonl").c_str(), 0600), 0);
  EXPECT_TRUE(list_thread_messages("claude", "t", home.path()).empty());
  EXPECT_TRUE(list_agent_projects("claude", home.path()).empty());
}

TEST(ThreadLines, LinesLongerAndShorterThanAReadBackStepComeBackWhole) {
  // A plain file is read back from its end 64 KiB at a time, the step growing for a long
  // line; short lines around long ones make its buffers grow and shrink in turn.
  std::vector<std::string> expected;
  std::string content;
  for (std::size_t length : {10, 70'000, 5, 140'000, 150'000, 65'536, 3, 100'000, 150'000, 1}) {
    // Each line has its own letter, from "a" to "j", so two lines of the same length, such as the
    // two of 150,000, cannot be swapped unnoticed. The letter is taken from the size before the
    // line is added.
    expected.push_back(std::string(length, static_cast<char>('a' + expected.size())));
    content += claude_user(expected.back());
  }
  TempHome home;
  home.write(".claude/projects/p/t.jsonl", content);
  // Compared inside EXPECT_TRUE, so that a failure does not print the texts, which are over
  // 600,000 characters long.
  EXPECT_TRUE(texts(list_thread_messages("claude", "t", home.path())) == expected);
}

TEST(ThreadLines, LastLineWithoutLineFeedCounts) {
  TempHome home;
  std::string content = claude_user("one") + claude_user("two");
  // Takes away the final line feed, so the end of the file has to end the line.
  content.pop_back();
  home.write(".claude/projects/p/t.jsonl", content);
  EXPECT_EQ(texts(list_thread_messages("claude", "t", home.path())),
            (std::vector<std::string>{"one", "two"}));
}

// One line can give several messages. Neighbouring texts are joined by a line feed, and a tool
// call ends the run, so "B" becomes a message of its own. The "thinking" part is dropped without
// splitting "A" from "A2", and the "Read" call, having no input, leaves no message.
TEST(ClaudeLines, TextAndToolPartsSplitIntoMessagesInOrder) {
  TempHome home;
  Json assistant = {{"type", "assistant"},
                    {"timestamp", "2024-01-01T00:00:01Z"},
                    {"message",
                     {{"phase", "final"},
                      {"content",
                       {{{"type", "text"}, {"text", "A"}},
                        {{"type", "thinking"}, {"thinking", "hidden"}},
                        {{"type", "text"}, {"text", "A2"}},
                        {{"type", "tool_use"},
                         {"id", "toolu_1"},
                         {"name", "Bash"},
                         {"input", {{"command", "ls"}}}},
                        {{"type", "text"}, {"text", "B"}},
                        {{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "Read"}}}}}}};
  // An empty result is kept only when it has an outcome to report: toolu_1 carries is_error and
  // stays, toolu_2 has neither text nor outcome and is dropped. The number 7 is no usable
  // identifier, so that result has none but keeps its text.
  Json results = {{"type", "user"},
                  {"message",
                   {{"content",
                     {{{"type", "tool_result"},
                       {"tool_use_id", "toolu_1"},
                       {"is_error", true},
                       {"content", ""}},
                      {{"type", "tool_result"}, {"tool_use_id", "toolu_2"}, {"content", ""}},
                      {{"type", "tool_result"},
                       {"tool_use_id", 7},
                       {"content", {{{"type", "text"}, {"text", "out"}}}}},
                      {{"type", "tool_use"}, {"input", "raw"}}}}}}};
  home.write(".claude/projects/p/t.jsonl", assistant.dump() + "\n" + results.dump() + "\n");
  const std::optional<std::string> t1 = "2024-01-01T00:00:01Z";
  // The phase "final" in the file is reported as "final_answer", on both texts of the line.
  auto final_answer = [&](std::string text) {
    AgentMessage message = plain("assistant", std::move(text), t1);
    message.assistant_phase = "final_answer";
    return message;
  };
  // An input object is shown as indented JSON, a string such as "raw" as it stands. A call without
  // a name gets a general heading in its text, while its tool name stays empty.
  EXPECT_EQ(list_thread_messages("claude", "t", home.path()),
            (std::vector<AgentMessage>{
                final_answer("A\nA2"),
                AgentMessage{"tool", "Bash\n\n```text\n{\n  \"command\": \"ls\"\n}\n```", t1,
                             "toolu_1", "Bash", "input", std::nullopt, std::nullopt},
                final_answer("B"),
                AgentMessage{"tool", "", std::nullopt, "toolu_1", std::nullopt, "output", true,
                             std::nullopt},
                AgentMessage{"tool", "out", std::nullopt, std::nullopt, std::nullopt, "output",
                             std::nullopt, std::nullopt},
                AgentMessage{"tool", "工具调用\n\n```text\nraw\n```", std::nullopt, std::nullopt,
                             std::nullopt, "input", std::nullopt, std::nullopt},
            }));
}

// A text is left out when it begins with one of the known tags, after any white space, including
// the wide space U+3000. A tag further in, or written in lower case, does not count. Blank text
// gives no message, but "  indented" keeps its leading spaces: they are skipped for the check
// only. A line with no "message" object or of type "system" gives nothing.
TEST(ClaudeLines, InjectedContextIsLeftOutAndOtherTextKept) {
  TempHome home;
  home.write(
      ".claude/projects/p/t.jsonl",
      claude_user("  <environment_context>cwd</environment_context>") +
          claude_user("\u3000<system-reminder>x") + claude_user("<skills_instructions>") +
          claude_user("<permissions instructions>") + claude_user("\n<INSTRUCTIONS>") +
          claude_user("Hello <INSTRUCTIONS>") + claude_user("<instructions> lower case") +
          claude_user("   ") + claude_user("  indented") +
          R"({"type":"assistant","message":{"content":"no phase"}})"
          "\n" +
          R"({"type":"assistant","message":{"phase":"x","channel":"commentary","content":"c"}})"
          "\n" +
          R"({"type":"assistant","timestamp":5,"content":"no message"})"
          "\n" +
          R"({"type":"system","message":{"content":"system"}})"
          "\n");
  auto messages = list_thread_messages("claude", "t", home.path());
  EXPECT_EQ(texts(messages),
            (std::vector<std::string>{"Hello <INSTRUCTIONS>", "<instructions> lower case",
                                      "  indented", "no phase", "c"}));
  ASSERT_EQ(messages.size(), 5u);
  // Without a phase in the file the field stays empty; no default is filled in.
  EXPECT_EQ(messages[3].assistant_phase, std::nullopt);
  // The phase "x" is not a known one, so the value of "channel" is taken in its place.
  EXPECT_EQ(messages[4].assistant_phase, "commentary");
}

// A codex session line around `payload`, line feed included. The timestamp "T" is no real time,
// which shows that message times are passed on as text.
std::string codex_line(Json payload) {
  return Json{{"type", "response_item"}, {"timestamp", "T"}, {"payload", std::move(payload)}}
             .dump() +
         "\n";
}

// Goes through the payload types in one session, in file order. Four lines leave no message: the
// c3 result, whose output is an object, the call "noargs" with nothing to show, the developer
// message, and the line that is not a response item.
TEST(CodexLines, ToolCallsResultsReasoningAndMessages) {
  TempHome home;
  home.write(
      ".codex/sessions/rollout-t.jsonl",
      codex_line(
          {{"type", "function_call"}, {"call_id", "c1"}, {"arguments", "{\"cmd\":\"ls\"}"}}) +
          codex_line({{"type", "function_call_output"},
                      {"call_id", "c1"},
                      {"output", "{\"exit_code\":2,\"output\":\"boom\"}"}}) +
          codex_line(
              {{"type", "function_call_output"}, {"call_id", "c2"}, {"output", "all done"}}) +
          codex_line(
              {{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"input", "*** Begin"}}) +
          codex_line({{"type", "custom_tool_call_output"},
                      {"call_id", "c3"},
                      {"output", {{"output", "ok"}, {"metadata", {{"exit_code", 0}}}}}}) +
          codex_line({{"type", "function_call_output"},
                      {"call_id", "c4"},
                      {"output",
                       {{{"type", "text"}, {"text", "{\"isError\":false}"}},
                        {{"type", "text"}, {"text", "prose"}}}}}) +
          codex_line({{"type", "function_call_output"},
                      {"call_id", "c5"},
                      {"exit_code", 0},
                      {"output", ""}}) +
          codex_line({{"type", "function_call"}, {"name", "noargs"}}) +
          codex_line({{"type", "reasoning"},
                      {"summary", {{{"type", "summary_text"}, {"text", "Thinking"}}}}}) +
          codex_line({{"type", "message"},
                      {"role", "assistant"},
                      {"phase", "commentary"},
                      {"content", {{{"type", "output_text"}, {"text", "Working"}}}}}) +
          codex_line({{"type", "message"}, {"role", "developer"}, {"content", "hidden"}}) +
          R"({"type":"event_msg","payload":{"role":"user","content":"not an item"}})"
          "\n");
  const std::optional<std::string> t = "T";
  // The outcome comes from an exit code or error flag: exit code 2 inside the c1 output means
  // failed, 0 beside the c5 output means not failed, and the prose of c2 says nothing. For c4 it
  // must come from the first part alone, since the joined text is not JSON. The c5 result has no
  // text but is kept for its outcome. Unlike claude's, a codex call without a name takes the
  // general heading as its tool name too.
  EXPECT_EQ(list_thread_messages("codex", "t", home.path()),
            (std::vector<AgentMessage>{
                {"tool", "工具调用\n\n```text\n{\"cmd\":\"ls\"}\n```", t, "c1", "工具调用", "input",
                 std::nullopt, std::nullopt},
                {"tool", "{\"exit_code\":2,\"output\":\"boom\"}", t, "c1", std::nullopt, "output",
                 true, std::nullopt},
                {"tool", "all done", t, "c2", std::nullopt, "output", std::nullopt, std::nullopt},
                {"tool", "apply_patch\n\n```text\n*** Begin\n```", t, std::nullopt, "apply_patch",
                 "input", std::nullopt, std::nullopt},
                {"tool", "{\"isError\":false}\nprose", t, "c4", std::nullopt, "output", false,
                 std::nullopt},
                {"tool", "", t, "c5", std::nullopt, "output", false, std::nullopt},
                plain("summary", "Thinking", t),
                {"assistant", "Working", t, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                 "commentary"},
            }));
}

}  // namespace
}  // namespace agentd::agent_projects

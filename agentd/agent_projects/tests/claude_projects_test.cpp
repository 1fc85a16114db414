/*
 * Checks how list_agent_projects turns the folders below ".claude/projects" into projects. Each
 * test writes session files into a temporary home, sets modification times where they matter, and
 * compares the result. The project's path comes from the "cwd" in a file's first line, not from
 * the folder's name, while thread times come from the files' modification times.
 */
#include <gtest/gtest.h>

#include "agentd/agent_projects/agent_projects.hpp"
#include "history_fixture.hpp"

namespace agentd::agent_projects {
namespace {

using testing::TempHome;

// 2024-05-06T07:08:09Z
constexpr long kT = 1714979289;

// `cwd` goes into the JSON unescaped, so it must not hold quotes or backslashes.
std::string first_line(std::string_view cwd) {
  return std::string(R"({"type":"summary","cwd":")") + std::string(cwd) + "\"}\n";
}

// Title and source are the same for each expected thread, so only the identifier and the time
// vary.
AgentThread claude_thread(std::string id, std::optional<std::string> time) {
  return AgentThread{std::move(id), "对话", std::move(time), "cli"};
}

TEST(ClaudeProjects, FolderGivesProjectWithThreadsNewestFirstAndModificationTimes) {
  TempHome home;
  home.write(".claude/projects/-w-app/older.jsonl", first_line("/w/app") + "{}\n");
  // Comes first in name order but names no cwd, so the path has to come from older.jsonl; it still
  // counts as a thread.
  home.write(".claude/projects/-w-app/newer.jsonl", "{}\n");
  home.write(".claude/projects/-w-app/notes.txt", "not a session");
  // The extension is matched by case: this file gives neither a thread nor a project "/elsewhere".
  home.write(".claude/projects/-w-app/upper.JSONL", first_line("/elsewhere"));
  home.set_modified(".claude/projects/-w-app/older.jsonl", kT);
  // The 120,000,000 nanoseconds appear as ".120" in the expected time; a whole second, as in
  // older.jsonl, has no fraction.
  home.set_modified(".claude/projects/-w-app/newer.jsonl", kT + 1, 120'000'000);
  // The project's last_seen equals the time of its newest thread.
  EXPECT_EQ(list_agent_projects("claude", home.path()),
            (std::vector<AgentProject>{{"/w/app",
                                        "2024-05-06T07:08:10.120+00:00",
                                        std::nullopt,
                                        {claude_thread("newer", "2024-05-06T07:08:10.120+00:00"),
                                         claude_thread("older", "2024-05-06T07:08:09+00:00")}}}));
}

TEST(ClaudeProjects, FirstLinesDecideWhetherAFolderIsAProject) {
  // A first line that is not JSON or not UTF-8 ends the search for the whole folder, even when a
  // later file has a cwd. An empty file, or JSON without a usable cwd, passes the search on to the
  // next file. Once the folder is named, the rest count as threads unread. The 20,000-character
  // pad puts "cwd" in the third 8,192-byte buffer, in a line without a line feed.
  const struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // in name order
    std::optional<std::string> path;
    std::size_t threads;
  } cases[] = {
      {"only a text file", {{"notes.txt", first_line("/w")}}, std::nullopt, 0},
      {"first file not JSON, later one names the folder",
       {{"a.jsonl", "not json\n"}, {"b.jsonl", first_line("/w")}},
       std::nullopt,
       0},
      {"first file not UTF-8", {{"a.jsonl", "{\"cwd\":\"/w\xff\"}\n"}}, std::nullopt, 0},
      {"blank first line is not JSON", {{"a.jsonl", "\n" + first_line("/w")}}, std::nullopt, 0},
      {"empty first file, second names the folder",
       {{"a.jsonl", ""}, {"b.jsonl", first_line("/w")}},
       "/w",
       2},
      {"first line without cwd, second file names it",
       {{"a.jsonl", "{\"cwd\":7}\n"}, {"b.jsonl", first_line("/w")}},
       "/w",
       2},
      {"once named, later files are not opened",
       {{"a.jsonl", first_line("/w")}, {"b.jsonl", "not json\n"}},
       "/w",
       2},
      {"no file names the folder", {{"a.jsonl", "[1]\n"}}, std::nullopt, 0},
      {"first line longer than one buffer",
       {{"a.jsonl", R"({"pad":")" + std::string(20000, 'x') + R"(","cwd":"/w"})"}},
       "/w",
       1},
  };
  for (const auto& c : cases) {
    // A new home for each case, so that no files are left from the one before.
    TempHome home;
    for (const auto& [name, content] : c.files) home.write(".claude/projects/p/" + name, content);
    auto projects = list_agent_projects("claude", home.path());
    if (!c.path) {
      EXPECT_TRUE(projects.empty()) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT, since the next lines index the first project.
    ASSERT_EQ(projects.size(), 1u) << c.name;
    EXPECT_EQ(projects[0].path, *c.path) << c.name;
    EXPECT_EQ(projects[0].threads.size(), c.threads) << c.name;
  }
}

TEST(ClaudeProjects, FoldersNamingTheSameCwdMergeIntoOneProject) {
  TempHome home;
  home.write(".claude/projects/one/a.jsonl", first_line("/w"));
  home.write(".claude/projects/two/b.jsonl", first_line("/w"));
  home.write(".claude/projects/three/c.jsonl", first_line("/v"));
  // Five seconds later than the file in "two", so the merged "/w" takes its last_seen from this
  // folder, 07:08:14 against 07:08:09.
  home.set_modified(".claude/projects/one/a.jsonl", kT + 5);
  home.set_modified(".claude/projects/two/b.jsonl", kT);
  home.set_modified(".claude/projects/three/c.jsonl", kT);
  // Projects come in order of path, so "/v" is first although its folder "three" lies between
  // "one" and "two" by name.
  EXPECT_EQ(list_agent_projects("claude", home.path()),
            (std::vector<AgentProject>{{"/v",
                                        "2024-05-06T07:08:09+00:00",
                                        std::nullopt,
                                        {claude_thread("c", "2024-05-06T07:08:09+00:00")}},
                                       {"/w",
                                        "2024-05-06T07:08:14+00:00",
                                        std::nullopt,
                                        {claude_thread("a", "2024-05-06T07:08:14+00:00"),
                                         claude_thread("b", "2024-05-06T07:08:09+00:00")}}}));
}

TEST(ClaudeProjects, ThreadIdentifierKeepsDotsOfTheStemAndLinkedFoldersCount) {
  TempHome home;
  home.write("elsewhere/a.b.jsonl", first_line("/w"));
  // A plain file directly below the projects folder must be passed over without giving a project.
  home.write(".claude/projects/plain-file", "not a folder");
  std::filesystem::create_directories(home.path() / ".claude/projects");
  // The session file lies outside ".claude" and is reachable only through this link, so finding it
  // proves that links to folders are followed.
  std::filesystem::create_directory_symlink(home.path() / "elsewhere",
                                            home.path() / ".claude/projects/linked");
  auto projects = list_agent_projects("claude", home.path());
  ASSERT_EQ(projects.size(), 1u);
  ASSERT_EQ(projects[0].threads.size(), 1u);
  // Only the last extension goes: "a.b.jsonl" gives "a.b", not "a".
  EXPECT_EQ(projects[0].threads[0].id, "a.b");
}

TEST(ClaudeProjects, MissingFolderOrOtherAgentGivesNothing) {
  TempHome home;
  EXPECT_TRUE(list_agent_projects("claude", home.path()).empty());
  // Written before the other names are tried, so their empty results come from the agent's name
  // and not from a missing folder.
  home.write(".claude/projects/p/a.jsonl", first_line("/w"));
  EXPECT_TRUE(list_agent_projects("mirel", home.path()).empty());
  EXPECT_TRUE(list_agent_projects("Claude", home.path()).empty());
}

}  // namespace
}  // namespace agentd::agent_projects

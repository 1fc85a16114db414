/*
 * Builds throwaway home directories, fills their .codex folder with SQLite state databases, a
 * session index and a global state JSON file, and checks what is read back. The first tests call
 * the readers for the database and the index on their own; the later ones go through
 * list_agent_projects, which joins those sources. They pin the order of the routes: projects come
 * from the database with the greatest state number, and if any part of that cannot be read, from
 * the global state, with leftover threads grouped by folder. SQL rows are built by thread_row and
 * stored by make_state or make_database before a reader is called.
 */
#include <gtest/gtest.h>

#include "agentd/agent_projects/agent_projects.hpp"
#include "agentd/agent_projects/codex_state.hpp"
#include "history_fixture.hpp"

namespace agentd::agent_projects {
namespace {

using testing::kCodexSchema;
using testing::make_database;
using testing::TempHome;

// 2024-05-06T07:08:09Z in seconds and in milliseconds.
constexpr long kSeconds = 1714979289;
// These are kSeconds, kSeconds + 1 and kSeconds + 2 as the listing writes them, so a row stored
// with kSeconds + 2 must come back as kT2. Changing kSeconds means changing all three.
constexpr const char* kT0 = "2024-05-06T07:08:09+00:00";
constexpr const char* kT1 = "2024-05-06T07:08:10+00:00";
constexpr const char* kT2 = "2024-05-06T07:08:11+00:00";

// The shared schema runs before the rows, so the rows may insert into its tables at once. The name
// matters when a home holds several databases, because the number in it decides which one is read.
void make_state(const TempHome& home, const std::string& rows,
                const std::string& name = "state_5.sqlite") {
  make_database(home.path() / ".codex" / name, std::string(kCodexSchema) + rows);
}

// Values are pasted into the SQL without escaping, so a single quote inside one would break the
// statement. The text values get their quotes here but project_id does not: the default is a real
// SQL NULL, and a caller naming a project brings its own quotes, as in "'outer'". The archived
// column is not listed and takes the schema's default.
std::string thread_row(std::string_view id, std::string_view cwd, long updated_at,
                       std::string_view project_id = "NULL", std::string_view source = "cli",
                       std::string_view title = "Stored title") {
  return "INSERT INTO threads (id, cwd, title, updated_at, source, project_id) VALUES ('" +
         std::string(id) + "','" + std::string(cwd) + "','" + std::string(title) + "'," +
         std::to_string(updated_at) + ",'" + std::string(source) + "'," + std::string(project_id) +
         ");\n";
}

// The result points into the given vector, so it holds only while that vector lives unchanged. It
// is null when no project has the path, which is why the tests assert it before using it.
const AgentProject* find_project(const std::vector<AgentProject>& projects, std::string_view path) {
  for (const auto& project : projects) {
    if (project.path == path) return &project;
  }
  return nullptr;
}

// Keeps the order of the threads, so comparing the result with a list checks their order as well
// as their membership.
std::vector<std::string> thread_ids(const AgentProject& project) {
  std::vector<std::string> ids;
  for (const auto& thread : project.threads) ids.push_back(thread.id);
  return ids;
}

// State numbers compare as numbers, not as text: 10 beats 9 although "state_9" sorts after
// "state_10". 4294967295 is the largest number taken; 4294967296, one past 32 unsigned bits, is no
// state file at all, and neither are names with no digits, a minus sign, two plus signs or a
// further ending. A single plus is accepted, so +3 beats 2. When two names give the same number,
// as 7 and 07 do, state_7.sqlite is expected.
TEST(CodexDatabase, GreatestStateNumberWins) {
  const struct Case {
    std::vector<std::string> files;
    std::optional<std::string> chosen;
  } cases[] = {
      {{"state_9.sqlite", "state_10.sqlite"}, "state_10.sqlite"},
      {{"state_.sqlite", "state_-1.sqlite", "state_4294967296.sqlite", "state_1.sqlite.bak",
        "state_x.sqlite", "state_++1.sqlite"},
       std::nullopt},
      {{"state_4294967295.sqlite", "state_+7.sqlite"}, "state_4294967295.sqlite"},
      {{"state_7.sqlite", "state_07.sqlite"}, "state_7.sqlite"},
      {{"state_+3.sqlite", "state_2.sqlite"}, "state_+3.sqlite"},
  };
  for (const auto& c : cases) {
    // Each case needs a home of its own, since files left from an earlier case would compete for
    // the greatest number.
    TempHome home;
    // The files are empty: the choice rests on the names alone and no database is opened for it.
    for (const auto& file : c.files) home.write(".codex/" + file, "");
    auto path = codex_database_path(home.path());
    if (!c.chosen) {
      // The message is evaluated only when the expectation fails, which is just when path holds a
      // value, so reading it there is allowed.
      EXPECT_FALSE(path) << *path;
    } else {
      // A failed ASSERT leaves the test, so the next line never reads an empty optional.
      ASSERT_TRUE(path) << *c.chosen;
      EXPECT_EQ(path->filename(), *c.chosen);
    }
  }
}

// Stored sources map to a smaller set: exec becomes cli, vscode and desktop become desktop, and
// anything else, such as mcp, becomes unknown. Subagent threads are left out in both forms, a JSON
// object with a subagent key (e) and a plain text starting with subagent (f), while a JSON object
// with another key (g) stays as unknown. Row h has an ordinary source and drops out only because
// it is archived.
TEST(CodexDatabase, ThreadRowsMapSourcesAndLeaveOutSubagentsAndArchived) {
  TempHome home;
  make_state(home, thread_row("a", "/w", kSeconds, "NULL", "exec") +
                       thread_row("b", "/w", kSeconds, "NULL", "vscode") +
                       thread_row("c", "/w", kSeconds, "NULL", "mcp") +
                       thread_row("d", "/w", kSeconds, "NULL", "desktop") +
                       thread_row("e", "/w", kSeconds, "NULL", R"({"subagent":{}})") +
                       thread_row("f", "/w", kSeconds, "NULL", "subagent_review") +
                       thread_row("g", "/w", kSeconds, "NULL", R"({"other":{}})") +
                       thread_row("h", "/w", kSeconds) +
                       "UPDATE threads SET archived = 1 WHERE id = 'h';");
  auto rows = codex_database_threads(home.path());
  // An optional without a value means the database could not be read, which is different from a
  // readable one with no rows.
  ASSERT_TRUE(rows);
  std::vector<std::pair<std::string, std::string>> sources;
  // The source is read without a check because every row expected here has one; "unknown" is a
  // stored value, not a missing one.
  for (const auto& row : *rows) sources.emplace_back(row.thread.id, *row.thread.source);
  EXPECT_EQ(
      sources,
      (std::vector<std::pair<std::string, std::string>>{
          {"a", "cli"}, {"b", "desktop"}, {"c", "unknown"}, {"d", "desktop"}, {"g", "unknown"}}));
  // The folder sits beside the thread in the row, so that the caller can still place the thread in
  // a project.
  EXPECT_EQ(rows->front(), (CodexThreadRow{"/w", AgentThread{"a", "Stored title", kT0, "cli"}}));
}

// Times far past 2262 (the end of 64-bit nanoseconds) still have their texts; a year of
// five digits has none.
TEST(CodexDatabase, TimesOfEveryFourDigitYearAreWritten) {
  TempHome home;
  constexpr long long k2300 = 10413792000;    // 2300-01-01T00:00:00Z
  constexpr long long k10000 = 253402300800;  // 10000-01-01T00:00:00Z
  // Project times are stored in milliseconds and thread times in seconds. For p the stored
  // 10413792000123 gives the fraction .123, while whole seconds are written without a fraction. In
  // nanoseconds that time would be about 1.04e19, over the signed 64-bit limit of about 9.22e18.
  make_state(home, "INSERT INTO projects VALUES ('p','P'," + std::to_string(k2300 * 1000 + 123) +
                       ",0),('q','Q'," + std::to_string(k10000 * 1000) +
                       ",1);"
                       "INSERT INTO project_roots VALUES ('p','/p',0),('q','/q',0);" +
                       thread_row("a", "/p", k2300, "'p'") + thread_row("b", "/q", k10000, "'q'"));
  auto projects = list_agent_projects("codex", home.path());
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0].last_seen, "2300-01-01T00:00:00.123+00:00");
  ASSERT_EQ(projects[0].threads.size(), 1u);
  EXPECT_EQ(projects[0].threads[0].updated_at, "2300-01-01T00:00:00+00:00");
  // The first second of year 10000 costs the project and its thread only their times; both are
  // still listed.
  EXPECT_EQ(projects[1].last_seen, std::nullopt);
  ASSERT_EQ(projects[1].threads.size(), 1u);
  EXPECT_EQ(projects[1].threads[0].updated_at, std::nullopt);

  home.write(".claude/projects/p/t.jsonl", R"({"cwd":"/p"})"
                                           "\n");
  // The session line has no timestamp, so the time comes from the file's modification time: the
  // second value is nanoseconds, and 5,000,000 of them are the .005 expected below.
  home.set_modified(".claude/projects/p/t.jsonl", k2300, 5'000'000);
  auto claude = list_agent_projects("claude", home.path());
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude[0].last_seen, "2300-01-01T00:00:00.005+00:00");
}

// A single value of the wrong type makes the whole read fail instead of dropping or converting
// that row. The untyped columns are needed to get such values in: a column declared INTEGER would
// turn the text '1714979289' back into an integer when storing it, and the case would test
// nothing.
TEST(CodexDatabase, StrictColumnTypesMakeTheRowsUnreadable) {
  // Columns without a declared type keep what was stored, as an older schema would.
  constexpr std::string_view kUntyped =
      "CREATE TABLE threads (id, cwd, title, updated_at, source, archived DEFAULT 0, project_id);";
  const struct Case {
    const char* name;
    std::string fault;
  } cases[] = {
      {"updated_at holds text", "UPDATE threads SET updated_at = '1714979289';"},
      {"updated_at holds a real", "UPDATE threads SET updated_at = 1714979289.5;"},
      {"title holds an integer", "UPDATE threads SET title = 42;"},
      {"cwd is NULL", "UPDATE threads SET cwd = NULL;"},
      {"source is a blob", "UPDATE threads SET source = x'636c69';"},
      {"title not UTF-8", "UPDATE threads SET title = CAST(x'ff' AS TEXT);"},
  };
  for (const auto& c : cases) {
    TempHome home;
    // The row is sound when inserted, and the update that follows spoils exactly one of its
    // columns.
    make_database(home.path() / ".codex/state_1.sqlite",
                  std::string(kUntyped) + thread_row("a", "/w", kSeconds) + c.fault);
    EXPECT_FALSE(codex_database_threads(home.path())) << c.name;
  }
  // The same untyped table without a fault must be readable; otherwise the failures above could
  // come from the missing column types.
  TempHome sound;
  make_database(sound.path() / ".codex/state_1.sqlite",
                std::string(kUntyped) + thread_row("a", "/w", kSeconds));
  EXPECT_TRUE(codex_database_threads(sound.path()));
  // A missing threads table also counts as unreadable, not as an empty list of threads.
  TempHome missing_table;
  make_database(missing_table.path() / ".codex/state_1.sqlite", "CREATE TABLE other (x);");
  EXPECT_FALSE(codex_database_threads(missing_table.path()));
}

// A later line replaces the whole entry, not just its name: the second line for a has no
// updated_at, so the time from the first is gone. Blank or non-text names become the placeholder
// title, and a time that is not text is dropped. Lines that are not JSON or have no id are
// skipped, but the line for d holds a byte that is not UTF-8 and ends the reading, so e never
// appears.
TEST(CodexThreadIndex, LaterLinesWinNamesAreTrimmedAndReadingStopsAtBadUtf8) {
  TempHome home;
  // The line for d is an ordinary string literal because a raw one would keep \xff as four
  // characters instead of one byte. The \r\n after the renamed entry checks that a carriage return
  // before the line feed does no harm.
  home.write(".codex/session_index.jsonl",
             R"({"id":"a","thread_name":"First","updated_at":"2024-01-01T00:00:00Z"})"
             "\n"
             R"({"id":"b","thread_name":"   ","updated_at":5})"
             "\n"
             "not json\n"
             R"({"thread_name":"no id"})"
             "\n"
             R"({"id":"a","thread_name":"  Renamed  "})"
             "\r\n"
             R"({"id":"c","thread_name":7})"
             "\n"
             "{\"id\":\"d\",\"thread_name\":\"\xff\"}\n"
             R"({"id":"e","thread_name":"after the bad line"})"
             "\n");
  EXPECT_EQ(codex_thread_index(home.path()), (ThreadIndex{{"a", {"Renamed", std::nullopt}},
                                                          {"b", {"未命名对话", std::nullopt}},
                                                          {"c", {"未命名对话", std::nullopt}}}));
}

// A database route with two nested roots, a project without absolute roots and a
// session index renaming one thread.
class CodexDatabaseRoute : public ::testing::Test {
 protected:
  // Runs before each test. The root lists are mixed on purpose: inner has a relative root ahead of
  // /w/app and must still be known by /w/app, while /t is listed by twin and, as a second root, by
  // outer. The doubled and trailing slashes in the folder of t7 must still match /w/app. The time
  // of outer is 120 ms after kSeconds and that of inner 9 seconds before it, so one project is
  // newer than its threads and the other is older.
  void SetUp() override {
    make_state(home_,
               "INSERT INTO projects VALUES ('outer','Outer',1714979289120,1),"
               "('inner','Inner',1714979280000,2),('relative','Rel',1,0),('twin','Twin',0,3);"
               "INSERT INTO project_roots VALUES ('outer','/w',0),('inner','relative/app',0),"
               "('inner','/w/app',1),('relative','rel',0),('twin','/t',0),('outer','/t',1);" +
                   thread_row("t1", "/w/app/src", kSeconds + 2) +         // deepest: inner
                   thread_row("t2", "/w/apple", kSeconds) +               // outer, not /w/app
                   thread_row("t3", "/elsewhere", kSeconds, "'outer'") +  // assigned
                   thread_row("t4", "/w", kSeconds, "'relative'") +       // project left out
                   thread_row("t5", "/nowhere", kSeconds) +               // no root
                   thread_row("t6", "/t/x", kSeconds + 1) +               // same root twice
                   thread_row("t7", "/w//app/", kSeconds, "NULL", "cli", ""));
    home_.write(".codex/session_index.jsonl", R"({"id":"t2","thread_name":"Renamed"})"
                                              "\n");
  }
  // The framework creates a new fixture object for each test, so files one test adds here do not
  // reach the others.
  TempHome home_;
};

// Two of the seven threads end up in no project. t5 lies under no root, and t4 is assigned to a
// project that is left out: the assignment still counts, so t4 is not placed by its folder /w,
// although outer has that root.
TEST_F(CodexDatabaseRoute, ThreadsGoToAssignedOrDeepestRootProjects) {
  auto projects = list_agent_projects("codex", home_.path());
  ASSERT_EQ(projects.size(), 3u);
  const AgentProject* outer = find_project(projects, "/w");
  const AgentProject* inner = find_project(projects, "/w/app");
  const AgentProject* twin = find_project(projects, "/t");
  // All three lookups must succeed before the pointers are used below.
  ASSERT_TRUE(outer && inner && twin);
  // Newest first: t1 is two seconds later than t7.
  EXPECT_EQ(thread_ids(*inner), (std::vector<std::string>{"t1", "t7"}));
  EXPECT_EQ(thread_ids(*outer), (std::vector<std::string>{"t2", "t3"}));
  // Two projects list /t: the later one in the root list takes the thread.
  EXPECT_EQ(thread_ids(*twin), (std::vector<std::string>{"t6"}));
}

// A project's last_seen is the later of its own stored time and its newest thread's time. For
// outer 1714979289120 ms beats t2 and t3 at kSeconds; for inner t1 at kSeconds + 2 beats
// 1714979280000 ms. A name in the session index takes the place of the stored title.
TEST_F(CodexDatabaseRoute, NamesTimesAndTitlesComeFromTheDatabaseAndTheIndex) {
  auto projects = list_agent_projects("codex", home_.path());
  const AgentProject* outer = find_project(projects, "/w");
  const AgentProject* inner = find_project(projects, "/w/app");
  ASSERT_TRUE(outer && inner);
  EXPECT_EQ(outer->name, "Outer");
  EXPECT_EQ(outer->last_seen, "2024-05-06T07:08:09.120+00:00");  // newer than its threads
  EXPECT_EQ(inner->last_seen, kT2);                              // its thread t1 is newer
  EXPECT_EQ(outer->threads[0], (AgentThread{"t2", "Renamed", kT0, "cli"}));
  // This is t7. On this route the blank title is kept, whereas the global state route puts the
  // placeholder title in its place.
  EXPECT_EQ(inner->threads[1].title, "");  // a blank database title stays
}

// The unreadable state_6.sqlite is not passed over for the sound state_5.sqlite: the choice by
// number is final, and the only way out is the global state. That is why neither Outer nor Inner
// is listed.
TEST_F(CodexDatabaseRoute, FallsBackToGlobalStateWhenTheDatabaseCannotBeRead) {
  home_.write(".codex/.codex-global-state.json",
              R"({"local-projects":{"g":{"rootPaths":["/g"],"name":"Global"}}})");
  // A newer state file without a projects table takes precedence and fails.
  make_database(home_.path() / ".codex/state_6.sqlite", "CREATE TABLE threads (id);");
  auto projects = list_agent_projects("codex", home_.path());
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].path, "/g");
  EXPECT_EQ(projects[0].name, "Global");
}

// One bad table or value abandons the whole database route for projects, so the sound project p
// never shows up beside /g. The threads may still come from the same database: where its thread
// rows are readable, t1 is placed in /g by its folder /g/x. Where the threads table is missing,
// the one thread is t9 from the assignments. Thus each case expects one project with one thread.
TEST(CodexDatabaseRouteFallback, AbandonedRouteUsesGlobalStateThreads) {
  const struct Case {
    const char* name;
    std::string sql;
  } cases[] = {
      {"projects table missing", thread_row("t1", "/g/x", kSeconds)},
      {"threads table missing", ""},
      {"project name NULL",
       "INSERT INTO projects VALUES ('p',NULL,0,0);"
       "INSERT INTO project_roots VALUES ('p','/p',0);" +
           thread_row("t1", "/g/x", kSeconds)},
      {"root path an integer",
       "INSERT INTO projects VALUES ('p','P',0,0);"
       "INSERT INTO project_roots VALUES ('p',x'2f70',0);" +
           thread_row("t1", "/g/x", kSeconds)},
  };
  for (const auto& c : cases) {
    TempHome home;
    std::string schema = std::string(kCodexSchema);
    // The schema is picked by the case's name, so renaming a case without changing the text here
    // would quietly give it the full schema. The string_view makes this a comparison of
    // characters; two const char* would compare as addresses.
    if (std::string_view(c.name) == "projects table missing") {
      schema =
          "CREATE TABLE threads (id TEXT, cwd TEXT, title TEXT, updated_at INTEGER,"
          " source TEXT, archived INTEGER DEFAULT 0, project_id TEXT);";
    } else if (std::string_view(c.name) == "threads table missing") {
      schema =
          "CREATE TABLE projects (id TEXT, name TEXT, updated_at_ms INTEGER, position INTEGER);"
          "CREATE TABLE project_roots (project_id TEXT, path TEXT, position INTEGER);"
          "INSERT INTO projects VALUES ('p','P',0,0);"
          "INSERT INTO project_roots VALUES ('p','/p',0);";
    }
    make_database(home.path() / ".codex/state_1.sqlite", schema + c.sql);
    // The project has neither a name nor a time, so only its path and its thread count are
    // checked.
    home.write(".codex/.codex-global-state.json",
               R"({"local-projects":{"g":{"rootPaths":["/g"]}},)"
               R"("thread-project-assignments":{"t9":{"projectId":"g"}}})");
    auto projects = list_agent_projects("codex", home.path());
    ASSERT_EQ(projects.size(), 1u) << c.name;
    EXPECT_EQ(projects[0].path, "/g") << c.name;
    EXPECT_EQ(projects[0].threads.size(), 1u) << c.name;
  }
}

// With no projects table the JSON file supplies the projects. t1 goes to a by assignment, despite
// its folder, and its blank title becomes the placeholder. t2 lies under both /g and /g/deep and
// goes to the deeper one. The assignment of t3 names an unknown project, so its folder counts, and
// /new becomes a project that t4 joins. t5 has a relative folder and is dropped, as is project c,
// which has no absolute root.
TEST(CodexGlobalState, ProjectsAssignmentsAndNewFoldersFromThreads) {
  TempHome home;
  // No state database rows for projects: only the threads table exists.
  make_database(home.path() / ".codex/state_1.sqlite",
                "CREATE TABLE threads (id TEXT, cwd TEXT, title TEXT, updated_at INTEGER,"
                " source TEXT, archived INTEGER DEFAULT 0, project_id TEXT);" +
                    thread_row("t1", "/elsewhere", kSeconds + 2, "NULL", "cli", "  ") +
                    thread_row("t2", "/g/deep/x", kSeconds) +
                    thread_row("t3", "/new", kSeconds + 1) + thread_row("t4", "/new", kSeconds) +
                    thread_row("t5", "relative", kSeconds) +
                    thread_row("t6", "/h", kSeconds, "NULL", "cli", "Kept title"));
  home.write(".codex/session_index.jsonl", R"({"id":"t2","thread_name":"Indexed"})"
                                           "\n");
  home.write(".codex/.codex-global-state.json", R"({
    "local-projects": {
      "b": {"rootPaths": ["/g/deep", "rel"], "name": "Deep", "updatedAt": 1714979280000},
      "a": {"rootPaths": ["rel", "/g"], "name": "", "createdAt": 1714979289000},
      "c": {"rootPaths": ["only/relative"]},
      "d": {"rootPaths": ["/h"], "updatedAt": null, "createdAt": 1714979289000}
    },
    "thread-project-assignments": {"t1": {"projectId": "a"}, "t3": {"projectId": "missing"}}
  })");
  auto projects = list_agent_projects("codex", home.path());
  ASSERT_EQ(projects.size(), 4u);
  // The path is the first absolute root, so "rel" before /g is passed over, and an empty name
  // counts as none. The four projects are not ordered by time: their times run kT2, kT0, kT0, kT1.
  EXPECT_EQ(projects[0],
            (AgentProject{"/g", kT2, std::nullopt, {AgentThread{"t1", "未命名对话", kT2, "cli"}}}));
  EXPECT_EQ(projects[1],
            (AgentProject{"/g/deep", kT0, "Deep", {AgentThread{"t2", "Indexed", kT0, "cli"}}}));
  // updatedAt present but null: no time, createdAt not consulted.
  EXPECT_EQ(projects[2],
            (AgentProject{"/h", kT0, std::nullopt, {AgentThread{"t6", "Kept title", kT0, "cli"}}}));
  // A project made from a folder has no stored time or name, so its time is that of its newest
  // thread, t3.
  EXPECT_EQ(projects[3], (AgentProject{"/new",
                                       kT1,
                                       std::nullopt,
                                       {AgentThread{"t3", "Stored title", kT1, "cli"},
                                        AgentThread{"t4", "Stored title", kT0, "cli"}}}));
}

// Without a database the assignments themselves name the threads. t1 takes its title and time from
// the session index, and the time text is passed on as written, ".5Z" included. t2 is not in the
// index and gets the placeholder title and no time. t3 names an unknown project and t4 has a
// project id that is not text, so neither is listed. No source is known for such threads.
TEST(CodexGlobalState, AssignmentsGiveThreadsWhenTheDatabaseHasNone) {
  TempHome home;  // no state database at all
  home.write(".codex/session_index.jsonl",
             R"({"id":"t1","thread_name":"From index","updated_at":"2024-01-01T00:00:00.5Z"})"
             "\n");
  home.write(".codex/.codex-global-state.json", R"({
    "local-projects": {"p": {"rootPaths": ["/p"], "updatedAt": 1714979289000}},
    "thread-project-assignments": {"t2": {"projectId": "p"}, "t1": {"projectId": "p"},
                                   "t3": {"projectId": "other"}, "t4": {"projectId": 1}}
  })");
  EXPECT_EQ(list_agent_projects("codex", home.path()),
            (std::vector<AgentProject>{
                {"/p",
                 kT0,
                 std::nullopt,
                 {AgentThread{"t1", "From index", "2024-01-01T00:00:00.5Z", "unknown"},
                  AgentThread{"t2", "未命名对话", std::nullopt, "unknown"}}}}));
}

// Two entries with the same first root become one project whose time is the later of the two. The
// name is decided separately: a strictly newer named entry replaces it, while an equal or older
// one only fills a gap. In the last case a is unnamed at 2500 ms and b is named at 1000 ms, which
// gives the name B with the time 2.5 seconds.
TEST(CodexGlobalState, SameFirstRootMergesWithTheNewerNamedEntry) {
  const struct Case {
    const char* name;
    std::string a;  // key "a" sorts first
    std::string b;
    std::optional<std::string> merged_name;
    std::optional<std::string> last_seen;
  } cases[] = {
      {"strictly newer named entry wins", R"({"rootPaths":["/r"],"name":"A","updatedAt":1000})",
       R"({"rootPaths":["/r"],"name":"B","updatedAt":2000})", "B", "1970-01-01T00:00:02+00:00"},
      {"equal times keep the first key's name",
       R"({"rootPaths":["/r"],"name":"A","updatedAt":1000})",
       R"({"rootPaths":["/r"],"name":"B","updatedAt":1000})", "A", "1970-01-01T00:00:01+00:00"},
      {"equal times, first has no name", R"({"rootPaths":["/r"],"updatedAt":1000})",
       R"({"rootPaths":["/r"],"name":"B","updatedAt":1000})", "B", "1970-01-01T00:00:01+00:00"},
      {"older named entry only fills a missing name", R"({"rootPaths":["/r"],"updatedAt":2500})",
       R"({"rootPaths":["/r"],"name":"B","updatedAt":1000})", "B", "1970-01-01T00:00:02.500+00:00"},
  };
  for (const auto& c : cases) {
    TempHome home;
    // The cases hold only the two entries; the raw strings around them supply the enclosing object
    // and the keys a and b.
    home.write(".codex/.codex-global-state.json",
               R"({"local-projects":{"a":)" + c.a + R"(,"b":)" + c.b + "}}");
    auto projects = list_agent_projects("codex", home.path());
    ASSERT_EQ(projects.size(), 1u) << c.name;
    EXPECT_EQ(projects[0].name, c.merged_name) << c.name;
    EXPECT_EQ(projects[0].last_seen, c.last_seen) << c.name;
  }
}

// A state that is not JSON, or whose local-projects is an array instead of an object, counts as
// having no projects. The database threads must survive that and form projects from their folders.
TEST(CodexGlobalState, MissingOrMalformedStateGroupsDatabaseThreadsByFolder) {
  for (std::string_view state : {"", "{not json", R"({"local-projects":[]})"}) {
    TempHome home;
    make_database(home.path() / ".codex/state_1.sqlite",
                  "CREATE TABLE threads (id TEXT, cwd TEXT, title TEXT, updated_at INTEGER,"
                  " source TEXT, archived INTEGER DEFAULT 0, project_id TEXT);" +
                      thread_row("t1", "/w", kSeconds));
    // An empty text writes no file at all, so such a case tests a missing state file and not an
    // empty one.
    if (!state.empty()) home.write(".codex/.codex-global-state.json", state);
    auto projects = list_agent_projects("codex", home.path());
    ASSERT_EQ(projects.size(), 1u) << state;
    EXPECT_EQ(
        projects[0],
        (AgentProject{"/w", kT0, std::nullopt, {AgentThread{"t1", "Stored title", kT0, "cli"}}}))
        << state;
  }
  // A home with nothing in it gives an empty list, not an error.
  TempHome empty;
  EXPECT_TRUE(list_agent_projects("codex", empty.path()).empty());
}

}  // namespace
}  // namespace agentd::agent_projects

// The agents' files are theirs: a line or file that is valid JSON reads as JSON even when
// an object repeats a key, the later value winning, in every reader.

#include <gtest/gtest.h>

#include <functional>

#include "agentd/agent_projects/agent_projects.hpp"
#include "history_fixture.hpp"

namespace agentd::agent_projects {
namespace {

using testing::TempHome;

// Each case repeats one key in raw JSON text, with the older value first, so that a reader taking
// the first value, or refusing the line, gives a different answer. The "codex global state and
// thread index" case repeats a key in both of its files.
TEST(RepeatedKeys, EveryReaderTakesTheLaterValue) {
  const struct Case {
    const char* name;
    // Path below the home and content of each file the case needs.
    std::vector<std::pair<std::string, std::string>> files;
    // Calls the public function under test and turns its answer into JSON, so that models,
    // messages and projects can share one comparison.
    std::function<Json(const std::filesystem::path&)> read;
    // Compact JSON, compared as text.
    const char* answer;
  } cases[] = {
      {"model cache entry",
       {{".codex/models_cache.json",
         R"({"models":[{"slug":"o3","display_name":"Old","display_name":"New"}]})"}},
       [](const auto& home) { return to_json_value(list_agent_models("codex", home)); },
       R"([{"id":"o3","name":"New"}])"},
      {"model cache member",
       {{".codex/models_cache.json", R"({"models":[],"models":[{"slug":"gpt-5"}]})"}},
       [](const auto& home) { return to_json_value(list_agent_models("codex", home)); },
       R"([{"id":"gpt-5","name":"gpt-5"}])"},
      {"claude first line",
       {{".claude/projects/p/t.jsonl", R"({"cwd":"/old","cwd":"/w/app"})"
                                       "\n"}},
       [](const auto& home) {
         // Indexing is guarded by the size, so a reader that drops the line yields "none" and a
         // readable failure, not an access past the end.
         auto projects = list_agent_projects("claude", home);
         return Json(projects.size() == 1 ? projects[0].path : "none");
       },
       R"("/w/app")"},
      {"claude message line",
       {{".claude/projects/p/t.jsonl",
         R"({"type":"user","timestamp":"a","timestamp":"b","message":{"content":"hi"}})"
         "\n"}},
       [](const auto& home) { return to_json_value(list_thread_messages("claude", "t", home)); },
       R"([{"role":"user","text":"hi","timestamp":"b","tool_call_id":null,"tool_name":null,)"
       R"("tool_phase":null,"tool_failed":null,"assistant_phase":null}])"},
      {"codex session line",
       {{".codex/sessions/rollout-t.jsonl",
         R"({"type":"response_item","payload":{"role":"user","content":"x","content":"hi"}})"
         "\n"}},
       [](const auto& home) { return to_json_value(list_thread_messages("codex", "t", home)); },
       R"([{"role":"user","text":"hi","timestamp":null,"tool_call_id":null,"tool_name":null,)"
       R"("tool_phase":null,"tool_failed":null,"assistant_phase":null}])"},
      {"codex global state and thread index",
       {{".codex/.codex-global-state.json",
         R"({"local-projects":{"p":{"rootPaths":["/old"],"rootPaths":["/w"]}},)"
         R"("thread-project-assignments":{"t":{"projectId":"p"}}})"},
        {".codex/session_index.jsonl", R"({"id":"t","thread_name":"Old","thread_name":"New"})"
                                       "\n"}},
       [](const auto& home) { return to_json_value(list_agent_projects("codex", home)); },
       R"([{"path":"/w","last_seen":null,"name":null,"threads":)"
       R"([{"id":"t","title":"New","updated_at":null,"source":"unknown"}]}])"},
  };
  for (const auto& c : cases) {
    // A fresh home for each case: several cases write the same path or belong to the same agent,
    // and leftovers would change a later answer.
    TempHome home;
    for (const auto& [path, content] : c.files) home.write(path, content);
    // For the model without a display name the expected name is its slug. In the last case the
    // thread gets its folder from the global state and its title from the index, so both files
    // must have been read with the later value.
    EXPECT_EQ(quorvel::json::dump_compact(c.read(home.path())), c.answer) << c.name;
  }
}

}  // namespace
}  // namespace agentd::agent_projects

/*
 * Compares the JSON text of history records with literal strings, character for character. That
 * fixes the order of the keys and the lack of spaces, besides the values.
 */
#include "agentd/agent_projects/records.hpp"

#include <gtest/gtest.h>

namespace agentd::agent_projects {
namespace {

TEST(HistoryRecordJson, MessageWithoutToolDataWritesAllEightKeys) {
  // The five empty fields at the end must appear as null and not be left out, so a reader finds
  // the same keys in a message of whatever kind.
  AgentMessage message{"user", "Hi \"there\"", std::nullopt, {}, {}, {}, {}, {}};
  EXPECT_EQ(to_json_text(message),
            R"({"role":"user","text":"Hi \"there\"","timestamp":null,"tool_call_id":null,)"
            R"("tool_name":null,"tool_phase":null,"tool_failed":null,"assistant_phase":null})");
}

TEST(HistoryRecordJson, ToolMessageKeepsFalseOutcome) {
  // A false outcome says that the tool is known to have succeeded, while null says that nothing is
  // known, so the two must stay apart. The empty text is likewise written as "" and not as null.
  AgentMessage message{"tool", "", "2024-01-01T00:00:00Z", "call_1", "Bash", "output", false, {}};
  EXPECT_EQ(
      to_json_text(message),
      R"({"role":"tool","text":"","timestamp":"2024-01-01T00:00:00Z","tool_call_id":"call_1",)"
      R"("tool_name":"Bash","tool_phase":"output","tool_failed":false,"assistant_phase":null})");
}

TEST(HistoryRecordJson, ProjectNestsThreadsInOrder) {
  AgentProject project{"/w/app",
                       "2024-05-06T07:08:09.120+00:00",
                       std::nullopt,
                       {AgentThread{"t2", "对话", std::nullopt, "cli"},
                        AgentThread{"t1", "Fix", "2024-05-06T07:08:09+00:00", std::nullopt}}};
  EXPECT_EQ(
      to_json_text(project),
      R"({"path":"/w/app","last_seen":"2024-05-06T07:08:09.120+00:00","name":null,"threads":[)"
      R"({"id":"t2","title":"对话","updated_at":null,"source":"cli"},)"
      R"({"id":"t1","title":"Fix","updated_at":"2024-05-06T07:08:09+00:00","source":null}]})");
}

TEST(HistoryRecordJson, ModelListIsAnArray) {
  EXPECT_EQ(to_json_text(std::vector<AgentModel>{{"gpt-5", "GPT-5"}}),
            R"([{"id":"gpt-5","name":"GPT-5"}])");
  // An empty list is still an array, not null.
  EXPECT_EQ(to_json_text(std::vector<AgentModel>{}), "[]");
}

}  // namespace
}  // namespace agentd::agent_projects

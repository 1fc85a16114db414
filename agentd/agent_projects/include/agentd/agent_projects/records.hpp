#pragma once
// The plain records the history readers return. Fields are in their declared order,
// which is also the key order of their JSON text; every key is always written, an
// absent optional as null.

#include <optional>
#include <string>
#include <vector>

#include "quorvel/json/json.hpp"

namespace agentd::agent_projects {

using quorvel::json::Json;

struct AgentThread {
  std::string id;  // names the thread's history file or record
  std::string title;
  std::optional<std::string> updated_at;  // history time text, or the agent's own text
  std::optional<std::string> source;      // "cli", "desktop" or "unknown"
  bool operator==(const AgentThread&) const = default;
};

struct AgentProject {
  std::string path;                      // the project's folder
  std::optional<std::string> last_seen;  // history time text
  std::optional<std::string> name;
  std::vector<AgentThread> threads;  // newest first
  bool operator==(const AgentProject&) const = default;
};

struct AgentMessage {
  std::string role;                      // "user", "assistant", "tool" or "summary"
  std::string text;                      // Markdown
  std::optional<std::string> timestamp;  // copied unchanged from the history line
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_phase;       // "input" or "output"
  std::optional<bool> tool_failed;             // null: outcome undetermined
  std::optional<std::string> assistant_phase;  // "final_answer" or "commentary"
  bool operator==(const AgentMessage&) const = default;
};

struct AgentModel {
  std::string id;    // slug, 1 to 160 bytes
  std::string name;  // at most 160 characters
  bool operator==(const AgentModel&) const = default;
};

Json to_json_value(const AgentThread& value);
Json to_json_value(const AgentProject& value);
Json to_json_value(const AgentMessage& value);
Json to_json_value(const AgentModel& value);

// A JSON array of records, in list order.
template <class Record>
Json to_json_value(const std::vector<Record>& values) {
  Json array = Json::array();
  for (const auto& value : values) array.push_back(to_json_value(value));
  return array;
}

// Compact JSON text of a record or of a list of records.
template <class Record>
std::string to_json_text(const Record& value) {
  return quorvel::json::dump_compact(to_json_value(value));
}

}  // namespace agentd::agent_projects

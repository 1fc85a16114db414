/*
 * Turns threads, projects, messages and models into JSON objects with fixed keys. Each key is
 * assigned whether or not its value is set: optional fields go through or_null instead of being
 * left out, so a consumer finds the same members in each object of a kind. A project nests its
 * threads in the order the list already has.
 */
#include "agentd/agent_projects/records.hpp"

namespace agentd::agent_projects {

using quorvel::json::or_null;

Json to_json_value(const AgentThread& value) {
  Json json = Json::object();
  json["id"] = value.id;
  json["title"] = value.title;
  json["updated_at"] = or_null(value.updated_at);
  json["source"] = or_null(value.source);
  return json;
}

Json to_json_value(const AgentProject& value) {
  Json json = Json::object();
  json["path"] = value.path;
  json["last_seen"] = or_null(value.last_seen);
  json["name"] = or_null(value.name);
  json["threads"] = to_json_value(value.threads);
  return json;
}

Json to_json_value(const AgentMessage& value) {
  Json json = Json::object();
  json["role"] = value.role;
  json["text"] = value.text;
  json["timestamp"] = or_null(value.timestamp);
  json["tool_call_id"] = or_null(value.tool_call_id);
  json["tool_name"] = or_null(value.tool_name);
  json["tool_phase"] = or_null(value.tool_phase);
  json["tool_failed"] = or_null(value.tool_failed);
  json["assistant_phase"] = or_null(value.assistant_phase);
  return json;
}

Json to_json_value(const AgentModel& value) {
  Json json = Json::object();
  json["id"] = value.id;
  json["name"] = value.name;
  return json;
}

}  // namespace agentd::agent_projects

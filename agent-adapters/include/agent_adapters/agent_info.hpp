#pragma once
// What a version probe found out about one agent tool.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent_adapters {

struct AgentInfo {
  std::string id;
  std::string name;
  std::optional<std::string> version;
  std::string status = "not_found";       // "not_found", "available", "version_mismatch",
                                          // "probe_failed"; "running" in agent lists
  std::string validation = "unverified";  // "verified", "unverified", "failed"
  std::vector<std::string> capabilities;
  std::optional<std::string> diagnostic;
  bool operator==(const AgentInfo&) const = default;
};

// The seven keys in order; absent version and diagnostic as null.
nlohmann::ordered_json to_json_value(const AgentInfo& info);
std::string to_json_text(const AgentInfo& info);
std::string to_json_text(const std::vector<AgentInfo>& infos);

// Keys in any order; id, name, status, validation and capabilities required;
// version and diagnostic may be missing or null; unknown keys ignored; a
// duplicate key or a wrong type fails.
std::optional<AgentInfo> agent_info_from_json(const nlohmann::ordered_json& value);
std::optional<AgentInfo> agent_info_from_json_text(std::string_view text);

}  // namespace agent_adapters

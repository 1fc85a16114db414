#pragma once
// The per-agent routes of list_agent_projects, before the merge.

#include <filesystem>
#include <optional>
#include <vector>

#include "agentd/agent_projects/records.hpp"

namespace agentd::agent_projects {

std::vector<AgentProject> claude_projects(const std::filesystem::path& home);

// None when the database cannot be read whole; the caller then takes the global state.
std::optional<std::vector<AgentProject>> codex_database_projects(
    const std::filesystem::path& database, const std::filesystem::path& home);

std::vector<AgentProject> codex_global_state_projects(const std::filesystem::path& home);

}  // namespace agentd::agent_projects

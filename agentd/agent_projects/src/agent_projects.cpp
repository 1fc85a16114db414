/*
 * Chooses the project source by agent identifier and passes the result through merge_projects.
 * Codex falls back from its SQLite database to its JSON state file when no database is found or
 * reading it fails; an unknown identifier yields an empty list.
 */
#include "agentd/agent_projects/agent_projects.hpp"

#include "agentd/agent_projects/codex_state.hpp"
#include "project_merge.hpp"
#include "project_routes.hpp"

namespace agentd::agent_projects {

std::vector<AgentProject> list_agent_projects(std::string_view agent_id,
                                              const std::filesystem::path& home) {
  if (agent_id == "claude") return merge_projects(claude_projects(home));
  if (agent_id != "codex") return {};
  if (auto database = codex_database_path(home)) {
    if (auto projects = codex_database_projects(*database, home)) {
      return merge_projects(std::move(*projects));
    }
  }
  return merge_projects(codex_global_state_projects(home));
}

}  // namespace agentd::agent_projects

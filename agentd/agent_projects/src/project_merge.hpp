#pragma once
// Grouping threads under project roots, and the final merge of a route's projects.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentd/agent_projects/records.hpp"

namespace agentd::agent_projects {

bool is_absolute_path(std::string_view path);

// A candidate project for the deepest-root rule: an identifier and its absolute roots.
struct RootedProject {
  std::string id;
  std::vector<std::string> roots;
};

// The index of the project whose root holds `cwd` (whole path components; repeated and
// trailing separators ignored) with the most components; of equal depths the root met
// last wins. None when no root holds `cwd`.
std::optional<std::size_t> deepest_root_project(std::string_view cwd,
                                                const std::vector<RootedProject>& candidates);

// Sorts by path, merges projects of equal path, and orders each project's threads
// newest first with repeated identifiers removed.
std::vector<AgentProject> merge_projects(std::vector<AgentProject> projects);

}  // namespace agentd::agent_projects

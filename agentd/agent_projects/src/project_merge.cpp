/*
 * Assigns working directories to project roots and folds project records of equal path into one.
 * Paths are compared as lists of components, so "/w/app" holds "/w/app/src" but not
 * "/w/application"; ".." is matched as written. merge_projects sorts by path first, which puts
 * equal paths side by side, and orders threads only after the joining is done.
 */
#include "project_merge.hpp"

#include <algorithm>

#include "history_time.hpp"

namespace agentd::agent_projects {
namespace {

// Path components; a leading "/" counts as one, empty and "." components are dropped.
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into `path`, so the caller's string must outlive them.
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const auto part = path.substr(pos, end - pos);
    // A "." goes only when something precedes it: "/w/./app/" gives "/", "w", "app", while "./app"
    // keeps its ".".
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return parts;
}

void order_threads(std::vector<AgentThread>& threads) {
  // std::unique drops adjacent repeats only, hence this sort by identifier. Being stable, it lets
  // the thread that came first in the input survive, whatever its updated_at.
  std::stable_sort(threads.begin(), threads.end(),
                   [](const AgentThread& a, const AgentThread& b) { return a.id < b.id; });
  threads.erase(
      std::unique(threads.begin(), threads.end(),
                  [](const AgentThread& a, const AgentThread& b) { return a.id == b.id; }),
      threads.end());
  // Equal times fall back to the identifier, so the order does not depend on the input.
  std::stable_sort(threads.begin(), threads.end(), [](const AgentThread& a, const AgentThread& b) {
    if (a.updated_at != b.updated_at) return is_later(a.updated_at, b.updated_at);
    return a.id < b.id;
  });
}

void merge_into(AgentProject& kept, AgentProject&& other) {
  // Must run before last_seen is raised below: the other name wins only when its project was seen
  // later than the kept one.
  if (other.name && other.last_seen && is_later(other.last_seen, kept.last_seen)) {
    kept.name = other.name;
  } else if (!kept.name) {
    kept.name = other.name;
  }
  kept.last_seen = later_of(kept.last_seen, other.last_seen);
  std::move(other.threads.begin(), other.threads.end(), std::back_inserter(kept.threads));
}

}  // namespace

bool is_absolute_path(std::string_view path) {
  return path.starts_with('/');
}

std::optional<std::size_t> deepest_root_project(std::string_view cwd,
                                                const std::vector<RootedProject>& candidates) {
  const auto cwd_parts = components(cwd);
  std::optional<std::size_t> best;
  std::size_t best_depth = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    for (const auto& root : candidates[i].roots) {
      const auto root_parts = components(root);
      if (root_parts.empty() || root_parts.size() > cwd_parts.size() ||
          !std::equal(root_parts.begin(), root_parts.end(), cwd_parts.begin())) {
        continue;
      }
      // For "/w/app/src", root "/w" has 2 parts and "/w/app" has 3, so the second wins; ">=" lets
      // a later root of equal depth replace the earlier.
      if (!best || root_parts.size() >= best_depth) {
        best = i;
        best_depth = root_parts.size();
      }
    }
  }
  return best;
}

std::vector<AgentProject> merge_projects(std::vector<AgentProject> projects) {
  std::stable_sort(projects.begin(), projects.end(),
                   [](const AgentProject& a, const AgentProject& b) { return a.path < b.path; });
  std::vector<AgentProject> kept;
  for (auto& project : projects) {
    if (!kept.empty() && kept.back().path == project.path) {
      merge_into(kept.back(), std::move(project));
    } else {
      kept.push_back(std::move(project));
    }
  }
  for (auto& project : kept) order_threads(project.threads);
  return kept;
}

}  // namespace agentd::agent_projects

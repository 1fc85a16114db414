/*
 * Builds at most one project from each folder under .claude/projects in the home folder. The
 * project's path comes from the "cwd" in the first line of a session file, while file names and
 * modification times supply the threads. A folder that yields no path is left out without an
 * error, so callers cannot tell it from one that does not exist.
 */
#include <algorithm>

#include "file_system.hpp"
#include "fixed_texts.hpp"
#include "history_time.hpp"
#include "json_access.hpp"
#include "line_reader.hpp"
#include "project_routes.hpp"
#include "quorvel/text/utf8.hpp"

namespace agentd::agent_projects {
namespace {

// What a session file's first line says about its folder.
enum class FirstLine { kNamesFolder, kSaysNothing, kUnreadable };

// Sets `path` only together with kNamesFolder. An empty line or a missing "cwd" lets the caller
// try the next file, while an unreadable file or malformed JSON makes it give up the whole folder.
FirstLine read_project_path(const std::filesystem::path& file, std::optional<std::string>& path) {
  auto line = read_first_line(file);
  if (!line) return FirstLine::kUnreadable;
  if (line->empty()) return FirstLine::kSaysNothing;
  auto value = parse_json_value(*line);
  if (!value) return FirstLine::kUnreadable;
  auto cwd = string_member(*value, "cwd");
  if (!cwd) return FirstLine::kSaysNothing;
  path = std::string(*cwd);
  return FirstLine::kNamesFolder;
}

std::optional<AgentProject> project_of_folder(const std::filesystem::path& folder) {
  auto names = sorted_entry_names(folder);
  if (!names) return std::nullopt;
  std::optional<std::string> path;
  std::optional<std::string> last_seen;
  std::vector<AgentThread> threads;
  for (const auto& name : *names) {
    const auto parts = split_file_name(name);
    if (parts.extension != "jsonl") continue;
    const auto file = folder / name;
    std::optional<std::string> modified;
    if (auto info = stat_following(file)) modified = time_text_from_modification(*info);
    // Taken before the UTF-8 check, so a file whose name cannot serve as a thread id still counts
    // towards the project's time.
    last_seen = later_of(last_seen, modified);
    if (quorvel::text::is_valid_utf8(parts.stem)) {
      threads.push_back(AgentThread{std::string(parts.stem),
                                    std::string(fixed_text::kClaudeThreadTitle), modified, "cli"});
    }
    // Only first lines are read, and only until one names the folder.
    if (!path && read_project_path(file, path) == FirstLine::kUnreadable) return std::nullopt;
  }
  if (!path) return std::nullopt;
  // Newest first. The sort is stable, so threads of which neither is later stay in file name
  // order.
  std::stable_sort(threads.begin(), threads.end(), [](const AgentThread& a, const AgentThread& b) {
    return is_later(a.updated_at, b.updated_at);
  });
  return AgentProject{std::move(*path), std::move(last_seen), std::nullopt, std::move(threads)};
}

}  // namespace

std::vector<AgentProject> claude_projects(const std::filesystem::path& home) {
  std::vector<AgentProject> projects;
  const auto root = home / ".claude" / "projects";
  auto names = sorted_entry_names(root);
  if (!names) return projects;
  for (const auto& name : *names) {
    const auto folder = root / name;
    if (!is_folder(folder)) continue;
    if (auto project = project_of_folder(folder)) projects.push_back(std::move(*project));
  }
  return projects;
}

}  // namespace agentd::agent_projects

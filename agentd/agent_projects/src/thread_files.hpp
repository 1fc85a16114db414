#pragma once
// Finding a thread's history file.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "history_lines.hpp"

namespace agentd::agent_projects {

// Appends every file below `folder`, depth first, each folder's entries in byte order of
// their names; symbolic links are followed, each folder walked once.
void collect_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);

// codex: the first file below ".codex/sessions" whose name contains the identifier;
// claude: the first file below ".claude/projects" whose stem equals it. A trailing
// ".jsonl" of the identifier is ignored; an empty identifier finds nothing.
std::optional<std::filesystem::path> find_thread_file(HistoryFormat format,
                                                      std::string_view thread_id,
                                                      const std::filesystem::path& home);

}  // namespace agentd::agent_projects

#pragma once
// Finding a thread's history file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "history_lines.hpp"

namespace agentd::agent_projects {

enum class WalkStep { kGoOn, kStop };

// Calls `visit` with every file below `folder` (its folder and its name) until it answers
// kStop: depth first, each folder's entries in byte order of their names, a folder where
// it is listed; symbolic links are followed, each folder walked once. Anything that is not
// a folder counts as a file, an entry that cannot be looked at too.
void walk_files(const std::filesystem::path& folder,
                const std::function<WalkStep(const std::filesystem::path& folder,
                                             std::string_view name)>& visit);

// codex: the first file below ".codex/sessions" whose name contains the identifier;
// claude: the first file below ".claude/projects" whose stem equals it; "first" in the
// order of walk_files. A trailing ".jsonl" of the identifier is ignored; an empty
// identifier finds nothing.
std::optional<std::filesystem::path> find_thread_file(HistoryFormat format,
                                                      std::string_view thread_id,
                                                      const std::filesystem::path& home);

}  // namespace agentd::agent_projects

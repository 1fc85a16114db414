#pragma once
// The codex agent's own thread state, as the projects reader uses it. Blocking and
// stateless like the readers in agent_projects.hpp.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agentd/agent_projects/records.hpp"

namespace agentd::agent_projects {

// One row of the state database's threads table.
struct CodexThreadRow {
  std::string cwd;  // the folder the thread ran in
  AgentThread thread;
  bool operator==(const CodexThreadRow&) const = default;
};

struct ThreadIndexEntry {
  std::string name;                       // trimmed; "未命名对话" when blank
  std::optional<std::string> updated_at;  // as the index holds it
  bool operator==(const ThreadIndexEntry&) const = default;
};

// Thread identifier to its entry of ".codex/session_index.jsonl" (later lines win).
using ThreadIndex = std::map<std::string, ThreadIndexEntry>;

// ".codex/state_<N>.sqlite" with the greatest N; none when there is no such file.
std::optional<std::filesystem::path> codex_database_path(const std::filesystem::path& home);

// The unarchived threads, subagent threads left out, ordered by id; none when the
// database is missing or cannot be read whole (opened read-only, 250 ms busy timeout).
std::optional<std::vector<CodexThreadRow>> codex_database_threads(
    const std::filesystem::path& home);

// The thread index, possibly empty.
ThreadIndex codex_thread_index(const std::filesystem::path& home);

}  // namespace agentd::agent_projects

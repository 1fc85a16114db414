#pragma once
// Readers of the agent tools' own history below a user's home folder: the models an
// agent offers, its projects with their threads, and one thread's messages.
//
// Every call reads the agent's files afresh, read-only, and keeps no state, so calls
// may run concurrently on any thread. The work is blocking file and SQLite I/O: run
// it on a blocking pool. None of them fails or logs: a missing, unreadable or
// malformed source gives fewer or no records, and an agent identifier other than
// "claude" and "codex" gives an empty list. `home` is the user's home folder; the
// readers never look up the real one themselves.

#include <filesystem>
#include <string_view>
#include <vector>

#include "agentd/agent_projects/records.hpp"

namespace agentd::agent_projects {

// The models of "codex", from ".codex/models_cache.json" (at most 4 MiB), in the cache's
// order: hidden and repeated slugs left out, at most 100.
std::vector<AgentModel> list_agent_models(std::string_view agent_id,
                                          const std::filesystem::path& home);

// The agent's projects in ascending byte order of "path", each with its threads newest first.
std::vector<AgentProject> list_agent_projects(std::string_view agent_id,
                                              const std::filesystem::path& home);

// The messages of one thread in file order. When their JSON exceeds the answer's budget
// (899,999 bytes), the answer is a notice followed by the newest messages that fit.
// `thread_id` is the "id" of an `AgentThread`; a trailing ".jsonl" is ignored, and an
// empty identifier finds no thread.
std::vector<AgentMessage> list_thread_messages(std::string_view agent_id,
                                               std::string_view thread_id,
                                               const std::filesystem::path& home);

}  // namespace agentd::agent_projects

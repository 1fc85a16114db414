#pragma once
// Agents left running by a host that was killed outright. Each agent leads a process
// group of its own, so nothing of the kernel ends it with its host, and a later host no
// longer supervises it: it must end it.

#include "agentd/store/store.hpp"
#include "agentd/types/error.hpp"

namespace agentd::process {

// Records the leader of the agent's group, pid `pid`, under `process_id`. Nothing is
// recorded (and nothing fails) when /proc cannot name the process.
types::Result<> record_group_leader(store::Store& store, std::string_view process_id, pid_t pid);

// Sends SIGKILL to every recorded group whose leader is still the very process that was
// recorded (same pid, start time and boot) or, in this boot, no longer exists at all (its
// group may still hold what it started), then forgets every record. A pid that names
// another process now is left alone. Call it once the data folder's lock is held and
// before this host starts an agent of its own: every record then belongs to an earlier
// host.
types::Result<> end_orphaned_groups(store::Store& store);

}  // namespace agentd::process

#include "agentd/process/orphaned_groups.hpp"

#include <signal.h>

#include "quorvel/sys/process_identity.hpp"
#include "quorvel/sys/syscall.hpp"

namespace agentd::process {

types::Result<> record_group_leader(store::Store& store, std::string_view process_id, pid_t pid) {
  auto identity = quorvel::sys::identify_process(pid);
  if (!identity) return {};
  return store.save_group_leader(
      store::GroupLeader{std::string(process_id), identity->pid,
                         static_cast<std::int64_t>(identity->start_ticks), identity->boot_id});
}

types::Result<> end_orphaned_groups(store::Store& store) {
  auto leaders = store.group_leaders();
  if (!leaders) return std::unexpected(leaders.error());
  for (const auto& leader : *leaders) {
    const auto pid = static_cast<pid_t>(leader.pid);
    const auto now = quorvel::sys::identify_process(pid);
    const bool same_process = now && leader.pid > 0 &&
                              now->start_ticks == static_cast<std::uint64_t>(leader.start_ticks) &&
                              now->boot_id == leader.boot_id;
    if (same_process) {
      (void)quorvel::sys::signal_group(pid, SIGKILL);
      // A leader that moved to another group still goes.
      (void)quorvel::sys::signal_process(pid, SIGKILL);
    }
    if (auto forgotten = store.forget_group_leader(leader.process_id); !forgotten) return forgotten;
  }
  return {};
}

}  // namespace agentd::process

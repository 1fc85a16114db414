#include "agentd/process/orphaned_groups.hpp"

#include <signal.h>

#include <system_error>

#include "quorvel/sys/process_identity.hpp"
#include "quorvel/sys/syscall.hpp"

namespace agentd::process {
namespace {

// What the recorded pid names now.
enum class LeaderNow {
  same,        // the recorded process itself, still running or not yet reaped
  gone,        // no process has the pid
  stranger,    // another process has the pid, or the record is of another boot
  unknowable,  // /proc cannot say
};

LeaderNow leader_now(const store::GroupLeader& leader) {
  const auto pid = static_cast<pid_t>(leader.pid);
  if (pid <= 1 || leader.pid != pid) return LeaderNow::unknowable;
  const auto boot = quorvel::sys::current_boot_id();
  if (!boot) return LeaderNow::unknowable;
  if (*boot != leader.boot_id) return LeaderNow::stranger;
  if (const auto now = quorvel::sys::identify_process(pid)) {
    const bool same = now->start_ticks == static_cast<std::uint64_t>(leader.start_ticks) &&
                      now->boot_id == leader.boot_id;
    return same ? LeaderNow::same : LeaderNow::stranger;
  }
  const auto probed = quorvel::sys::signal_process(pid, 0);
  if (!probed && probed.error() == std::errc::no_such_process) return LeaderNow::gone;
  return LeaderNow::unknowable;
}

}  // namespace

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
    switch (leader_now(leader)) {
      case LeaderNow::same:
        (void)quorvel::sys::signal_group(pid, SIGKILL);
        // A leader that moved to another group still goes.
        (void)quorvel::sys::signal_process(pid, SIGKILL);
        break;
      case LeaderNow::gone:
        // An agent that reads its input ends with its host, and whoever inherited it
        // reaped it; what it started may still run in its group. The kernel keeps a pid
        // allocated while it still names a group, so a group of this number is that one.
        (void)quorvel::sys::signal_group(pid, SIGKILL);
        break;
      case LeaderNow::stranger:
      case LeaderNow::unknowable:
        break;
    }
    if (auto forgotten = store.forget_group_leader(leader.process_id); !forgotten) return forgotten;
  }
  return {};
}

}  // namespace agentd::process

#pragma once
// Naming one process beyond its pid, which the kernel hands out again once a process is
// gone: the pid, its start time since boot and the boot it started in.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::sys {

struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;  // field 22 of /proc/<pid>/stat: clock ticks after boot
  std::string boot_id;            // /proc/sys/kernel/random/boot_id
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the process that has `pid` now (a zombie included); nullopt when
// there is none or /proc cannot tell.
std::optional<ProcessIdentity> identify_process(pid_t pid);

// The boot this machine runs now; nullopt when /proc cannot tell.
std::optional<std::string> current_boot_id();

}  // namespace quorvel::sys

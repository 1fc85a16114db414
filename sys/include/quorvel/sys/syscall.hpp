#pragma once
// The thin layer over the kernel: every call returns std::expected, and this is
// the only code that reads errno. Every descriptor it creates is close-on-exec.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <system_error>

#include "quorvel/sys/fd.hpp"

namespace quorvel::sys {

template <class T = void>
using SysResult = std::expected<T, std::error_code>;

// How a reaped child ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code;    // exited normally with this code
  std::optional<int> signal;  // ended by this signal
  bool success() const { return code && *code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// pipe2(O_CLOEXEC); both ends blocking.
SysResult<Pipe> make_pipe();
// /dev/null, close-on-exec.
SysResult<UniqueFd> open_null(int flags);
// Sets O_NONBLOCK, keeping the other status flags.
SysResult<> set_non_blocking(int fd);
// A descriptor that becomes readable when the process `pid` ends.
SysResult<UniqueFd> pidfd_open(pid_t pid);

// kill(-group, signal). Refuses (EINVAL, no signal sent) any group id <= 1: -1 would
// reach every process we may signal and 0 our own group.
SysResult<> signal_group(pid_t group, int signal);
// kill(pid, signal) for one process; refuses pid <= 1 for the same reason.
SysResult<> signal_process(pid_t pid, int signal);

// waitpid(pid, WNOHANG): nullopt while the child runs. EINTR is retried.
SysResult<std::optional<ExitStatus>> try_reap(pid_t pid);
// waitpid(pid, 0), EINTR retried.
SysResult<ExitStatus> reap(pid_t pid);

// The host ignores SIGPIPE so that a write to a closed pipe is an EPIPE error
// instead of the end of the host. Entry points call it once, before any thread starts.
void ignore_sigpipe();

}  // namespace quorvel::sys

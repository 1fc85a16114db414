#pragma once
// Starting a program in a process group of its own, and the handle to it.

#include <sys/types.h>

#include <asio.hpp>

#include <optional>
#include <string>
#include <vector>

#include "quorvel/rt/task.hpp"
#include "quorvel/sys/environment.hpp"
#include "quorvel/sys/syscall.hpp"

namespace quorvel::sys {

enum class Stdio { Null, Pipe };

// A command, configured but not started.
struct Command {
  std::string program;  // a path; no search is made
  std::vector<std::string> args;
  Environment environment;  // the child gets exactly these variables
  std::optional<std::string> working_folder;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
};

// One started child. It leads a new process group (group id = its pid); its signal
// dispositions are the defaults and its signal mask is empty, whatever the host set.
//
// Kill on drop: a child not yet reaped when its Child is destroyed gets SIGKILL and is
// reaped there (a short blocking wait). Not thread-safe: use one Child from one task.
class Child {
 public:
  Child(asio::any_io_executor executor, pid_t pid, UniqueFd pidfd);
  Child(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool reaped() const { return status_.has_value(); }

  // The host's ends of the piped standard streams (invalid for Stdio::Null).
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;

  // Waits for the end of the child and reaps it; afterwards returns the same status
  // at once. operation_aborted when the caller's operation is cancelled.
  rt::Task<SysResult<ExitStatus>> wait();
  // SIGKILL to the child alone, unless it was reaped already.
  SysResult<> kill();
  // Blocking reap; for use right after kill().
  SysResult<ExitStatus> wait_blocking();

 private:
  pid_t pid_;
  asio::posix::stream_descriptor exit_watch_;
  std::optional<ExitStatus> status_;
};

// posix_spawn with the command's pipes, folder and environment. Every descriptor of
// the host stays out of the child (they are all close-on-exec).
SysResult<std::unique_ptr<Child>> spawn(asio::any_io_executor executor, const Command& command);

// Sends SIGKILL to a process group when dropped, unless emptied first.
class GroupKillGuard {
 public:
  GroupKillGuard() = default;
  explicit GroupKillGuard(pid_t group) : group_(group) {}
  GroupKillGuard(GroupKillGuard&& other) noexcept : group_(std::exchange(other.group_, {})) {}
  GroupKillGuard& operator=(GroupKillGuard&& other) noexcept;
  ~GroupKillGuard();

  void arm(pid_t group) { group_ = group; }
  void disarm() { group_.reset(); }
  std::optional<pid_t> group() const { return group_; }

 private:
  std::optional<pid_t> group_;
};

}  // namespace quorvel::sys

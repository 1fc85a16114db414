/*
 * Starts a program with posix_spawn and follows it through a pidfd until it is reaped. spawn
 * prepares the descriptors, then the file actions and attributes, and builds the Child only once
 * the process runs. The Child's methods share `status_`: once it is set the kernel may give the
 * pid to another process, so they neither signal nor reap again. The group guard stands apart and
 * knows only a group id.
 */
#include "quorvel/sys/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::sys {
namespace {

// Takes the code as an argument because the posix_spawn family returns its error instead of
// setting errno.
std::unexpected<std::error_code> error(int code) {
  return std::unexpected(std::error_code(code, std::system_category()));
}

// A pipe end that happens to sit on 0, 1 or 2 (the host started with a closed
// standard stream) would be dup2'ed onto itself and keep its close-on-exec flag.
SysResult<> keep_above_standard_streams(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  // The 3 asks for the lowest free descriptor from 3 up. This also keeps one stream's source from
  // being overwritten: an end for stderr sitting on 0 would be lost to the dup2 for stdin.
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return error(errno);
  fd.reset(moved);
  return {};
}

// The pieces of posix_spawn that need freeing, freed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // Each flag is set only after its init succeeded, since destroying an object that was never
  // initialised is undefined.
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

struct StreamPlan {
  Stdio mode;
  int target;
  bool child_reads;
  // The host's copy has to go once the child runs: while the host held a write end of the child's
  // stdout, reading that pipe would never reach its end.
  UniqueFd child_end;
  UniqueFd host_end;
};

}  // namespace

Child::Child(asio::any_io_executor executor, pid_t pid, UniqueFd pidfd)
    : pid_(pid), exit_watch_(executor, pidfd.release()) {}

Child::~Child() {
  if (status_) return;
  (void)signal_process(pid_, SIGKILL);
  (void)reap(pid_);
}

rt::Task<SysResult<ExitStatus>> Child::wait() {
  // Reaping is tried before each wait, so a child that has already ended needs no wait, and a
  // readable pidfd leads back to try_reap for the status. An error or a cancelled wait leaves
  // `status_` empty: wait() can be called again, and the destructor still kills.
  while (!status_) {
    auto reaped_now = try_reap(pid_);
    if (!reaped_now) co_return std::unexpected(reaped_now.error());
    if (*reaped_now) {
      status_ = **reaped_now;
      break;
    }
    auto [ec] =
        co_await exit_watch_.async_wait(asio::posix::descriptor_base::wait_read, rt::nothrow);
    if (ec) co_return std::unexpected(ec);
  }
  co_return *status_;
}

SysResult<> Child::kill() {
  if (status_) return {};
  // Only sends the signal. The child stays unreaped until a wait collects its status.
  return signal_process(pid_, SIGKILL);
}

SysResult<ExitStatus> Child::wait_blocking() {
  if (status_) return *status_;
  auto status = reap(pid_);
  if (status) status_ = *status;
  return status;
}

SysResult<std::unique_ptr<Child>> spawn(asio::any_io_executor executor, const Command& command) {
  StreamPlan plans[3] = {{command.stdin_mode, 0, true, {}, {}},
                         {command.stdout_mode, 1, false, {}, {}},
                         {command.stderr_mode, 2, false, {}, {}}};
  for (auto& plan : plans) {
    if (plan.mode == Stdio::Null) {
      auto null = open_null(plan.child_reads ? O_RDONLY : O_WRONLY);
      if (!null) return std::unexpected(null.error());
      plan.child_end = std::move(*null);
    } else {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      plan.child_end = std::move(plan.child_reads ? pipe->read_end : pipe->write_end);
      plan.host_end = std::move(plan.child_reads ? pipe->write_end : pipe->read_end);
    }
    if (auto moved = keep_above_standard_streams(plan.child_end); !moved) {
      return std::unexpected(moved.error());
    }
  }

  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return error(rc);
  setup.actions_ready = true;
  if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) return error(rc);
  setup.attributes_ready = true;

  // dup2 clears close-on-exec on the target; every other descriptor closes at exec.
  for (auto& plan : plans) {
    if (int rc =
            posix_spawn_file_actions_adddup2(&setup.actions, plan.child_end.get(), plan.target);
        rc != 0) {
      return error(rc);
    }
  }
  // The child changes folder before it executes the program, so a relative `program` is resolved
  // from the new folder.
  if (command.working_folder) {
    if (int rc =
            posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_folder->c_str());
        rc != 0) {
      return error(rc);
    }
  }

  // The host ignores SIGPIPE (and a library may block or ignore more); the child
  // starts with every disposition at its default and nothing blocked.
  sigset_t defaults;
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so these two are taken out of the
  // full set.
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
  // Group 0 stands for the child's own pid, which makes it the leader of a new group.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  // The attributes set above take effect only through their flags.
  if (int rc = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP |
                                                               POSIX_SPAWN_SETSIGDEF |
                                                               POSIX_SPAWN_SETSIGMASK);
      rc != 0) {
    return error(rc);
  }

  // `envp` points into these strings and `argv` into `command`, so both must stay alive and
  // unchanged until posix_spawn returns.
  std::vector<std::string> env_texts = command.environment.entries();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attributes,
                           argv.data(), envp.data());
      rc != 0) {
    return error(rc);
  }

  // An unreaped child keeps its pid even after it has ended, so the pid still names this child
  // here.
  auto pidfd = pidfd_open(pid);
  // No Child owns the process yet, so it is ended and reaped here rather than left running.
  if (!pidfd) {
    (void)signal_process(pid, SIGKILL);
    (void)reap(pid);
    return std::unexpected(pidfd.error());
  }
  auto child = std::make_unique<Child>(executor, pid, std::move(*pidfd));
  child->stdin_pipe = std::move(plans[0].host_end);
  child->stdout_pipe = std::move(plans[1].host_end);
  child->stderr_pipe = std::move(plans[2].host_end);
  return child;
}

GroupKillGuard& GroupKillGuard::operator=(GroupKillGuard&& other) noexcept {
  // Without this test a self-move would kill the group the guard is meant to keep. Otherwise the
  // group held so far is killed before the other's is taken over, and emptying `other` leaves one
  // guard per group.
  if (this != &other) {
    if (group_) (void)signal_group(*group_, SIGKILL);
    group_ = std::exchange(other.group_, {});
  }
  return *this;
}

GroupKillGuard::~GroupKillGuard() {
  if (group_) (void)signal_group(*group_, SIGKILL);
}

}  // namespace quorvel::sys

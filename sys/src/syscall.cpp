/*
 * Wraps the calls used to run and supervise child processes: pipes, the null device, signals and
 * the collection of exit statuses. Descriptors made here are close-on-exec, so a child started
 * with exec gets only those passed on deliberately. A child is collected once, by try_reap or
 * reap; after that its pid may belong to another process and must not be signalled.
 */
#include "quorvel/sys/syscall.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::sys {
namespace {

std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}

std::unexpected<std::error_code> error(int code) {
  return std::unexpected(std::error_code(code, std::system_category()));
}

// Sets one of the two fields: exit(3) gives code 3, death by SIGKILL gives signal 9.
ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

}  // namespace

SysResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

SysResult<UniqueFd> open_null(int flags) {
  int fd;
  do {
    fd = ::open("/dev/null", flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

SysResult<> set_non_blocking(int fd) {
  // F_SETFL replaces the whole set of status flags, so the present ones are read first. The flags
  // belong to the open file, so duplicates of the descriptor change mode too.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_error();
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
  return {};
}

SysResult<UniqueFd> pidfd_open(pid_t pid) {
  // glibc 2.36's <sys/pidfd.h> lacks extern "C"; the raw call avoids it. A pidfd is
  // always close-on-exec.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return last_error();
  return UniqueFd(static_cast<int>(fd));
}

SysResult<> signal_group(pid_t group, int signal) {
  // kill reads 0 as the caller's own group and -1 as every process it may signal, so groups 0 and
  // 1 must not reach the negation below.
  if (group <= 1) return error(EINVAL);
  if (::kill(-group, signal) != 0) return last_error();
  return {};
}

SysResult<> signal_process(pid_t pid, int signal) {
  // Zero and negative values would address groups, and 1 is the init process.
  if (pid <= 1) return error(EINVAL);
  if (::kill(pid, signal) != 0) return last_error();
  return {};
}

SysResult<std::optional<ExitStatus>> try_reap(pid_t pid) {
  int raw = 0;
  pid_t result;
  do {
    result = ::waitpid(pid, &raw, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return last_error();
  // An empty optional means the child is still running, which is not an error.
  if (result == 0) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(decode(raw));
}

SysResult<ExitStatus> reap(pid_t pid) {
  int raw = 0;
  pid_t result;
  do {
    result = ::waitpid(pid, &raw, 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return last_error();
  return decode(raw);
}

// Applies to the whole process and survives exec; writing to a closed pipe then fails with EPIPE.
void ignore_sigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace quorvel::sys

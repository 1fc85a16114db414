#pragma once
// Waiting for a result in a test without hanging the suite: a future that is not ready
// within its limit fails the test with what did not happen and ends the process, since
// the task that should have made it ready still runs and holds the test's state.

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <source_location>
#include <string_view>

namespace quorvel::sys::testing {

// Long enough for any wait of a healthy test on a loaded machine, short enough to
// fail well within a test's time limit.
inline constexpr std::chrono::seconds kLongestWait{30};

// Reports `what` (what the test waited for) with the caller's line, then aborts.
[[noreturn]] inline void never_happened(std::string_view what, std::chrono::milliseconds limit,
                                        const std::source_location& where) {
  std::fprintf(stderr, "%s:%u: Failure\n%.*s did not happen within %lld ms\n", where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<int>(what.size()), what.data(),
               static_cast<long long>(limit.count()));
  std::fflush(stderr);
  std::abort();
}

// The future's value once it is ready; never_happened when `limit` passes first.
template <class T>
T get_within(std::future<T>& future, std::string_view what,
             std::chrono::milliseconds limit = kLongestWait,
             const std::source_location& where = std::source_location::current()) {
  if (future.wait_for(limit) != std::future_status::ready) never_happened(what, limit, where);
  return future.get();
}

template <class T>
T get_within(std::future<T>&& future, std::string_view what,
             std::chrono::milliseconds limit = kLongestWait,
             const std::source_location& where = std::source_location::current()) {
  return get_within(future, what, limit, where);
}

// True once the child `pid` has ended (it can then be reaped without blocking), false
// when `limit` passed first. Waits on a pidfd; polls where the kernel has none.
inline bool child_ended_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (pidfd >= 0) {
      pollfd entry{pidfd, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      ::close(pidfd);
      return ready > 0;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == pid)
      return true;  // ended, or not ours to wait for: the reap says which
    if (left.count() <= 0) return false;
    ::usleep(10'000);
  }
}

// The wait status of the child `pid` once it has ended. When `limit` passes first the
// child is killed and reaped, and the test fails with what did not happen.
inline int wait_child_within(pid_t pid, std::string_view what,
                             std::chrono::milliseconds limit = kLongestWait,
                             const std::source_location& where = std::source_location::current()) {
  const bool ended = child_ended_within(pid, limit);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (!ended) never_happened(what, limit, where);
  if (reaped != pid) {
    std::fprintf(stderr, "%s:%u: Failure\nprocess %d to wait for is not a child\n",
                 where.file_name(), static_cast<unsigned>(where.line()), static_cast<int>(pid));
    std::fflush(stderr);
    std::abort();
  }
  return status;
}

}  // namespace quorvel::sys::testing

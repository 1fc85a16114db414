/*
 * Checks bounded waits on a child process and on a future. A child that ends in time yields its
 * raw wait status; an overrun ends the calling process with a message naming the awaited event and
 * the limit.
 */
#include "quorvel/sys/bounded_wait.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using namespace std::chrono_literals;
using quorvel::sys::testing::get_within;
using quorvel::sys::testing::wait_child_within;

pid_t child_exiting_with(int code) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio flushing that the child would otherwise repeat from
  // its copy of the test process.
  if (pid == 0) ::_exit(code);
  return pid;
}

TEST(BoundedWait, AChildThatEndsGivesItsStatus) {
  for (const int code : {0, 3}) {
    const pid_t pid = child_exiting_with(code);
    ASSERT_GT(pid, 0);
    const int status = wait_child_within(pid, "the child's exit", 10s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), code);
  }
}

TEST(BoundedWaitDeathTest, AChildStillRunningAtTheLimitIsKilledAndFailsTheTest) {
  // This style re-executes the test binary for the death statement instead of continuing in a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::pause();
          ::_exit(0);
        }
        wait_child_within(pid, "the sleeper's exit", 200ms);
      },
      "the sleeper's exit did not happen within 200 ms");
}

TEST(BoundedWaitDeathTest, AFutureNeverMadeReadyFailsTheTest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::promise<int> never;
        get_within(never.get_future(), "the answer", 100ms);
      },
      "the answer did not happen within 100 ms");
}

}  // namespace

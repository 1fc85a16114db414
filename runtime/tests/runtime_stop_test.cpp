// Stopping the runtime within a limit: finished blocking jobs are joined, a stuck one is
// left behind without holding up the stop.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "quorvel/rt/runtime.hpp"
#include "quorvel/sys/bounded_wait.hpp"

namespace quorvel::rt {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeStop, FinishedBlockingJobsAreJoinedWithinTheLimit) {
  Runtime runtime(1, 2);
  std::promise<void> started;
  std::promise<void> ran;
  asio::post(runtime.blocking_pool(), [&] {
    started.set_value();
    std::this_thread::sleep_for(50ms);
    ran.set_value();
  });
  // The pool's stop drops a job that has not begun; on a busy machine this one may not have.
  sys::testing::get_within(started.get_future(), "the pool job's start");
  EXPECT_TRUE(runtime.stop_within(10s));
  EXPECT_EQ(ran.get_future().wait_for(0s), std::future_status::ready);
}

// In a child process of its own: the pool it leaves behind must never be destroyed, so
// the child ends with _exit, as the application does.
TEST(RuntimeStop, AJobThatNeverReturnsIsLeftBehindAtTheLimit) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Runtime runtime(1, 1);
    std::promise<void> started_job;
    asio::post(runtime.blocking_pool(), [read_end = gate[0], &started_job] {
      started_job.set_value();
      char byte;
      (void)::read(read_end, &byte, 1);  // nobody ever writes
    });
    // A job not yet begun is dropped by the pool's stop; this one must be inside its wait.
    sys::testing::get_within(started_job.get_future(), "the stuck job's start");
    const auto started = std::chrono::steady_clock::now();
    const bool joined = runtime.stop_within(300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ::_exit(!joined && took < 5s ? 0 : 1);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  if (reaped == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the stop waited for the stuck job";
  }
  ::close(gate[0]);
  ::close(gate[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvel::rt

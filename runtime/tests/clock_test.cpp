/*
 * Drives the manual clock with real tasks on a Runtime or a bare io_context, and also covers the
 * cancelling task owner and the hop to the blocking pool. The usual path is to start sleepers,
 * wait in real time until they are parked, advance the clock, settle, and then read the flags. The
 * order matters: an advance made before a sleeper has parked finds nothing to wake, and a flag
 * read before settling may not be set yet.
 */
#include "quorvel/rt/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "quorvel/rt/runtime.hpp"
#include "quorvel/rt/timeout.hpp"
#include "quorvel/sys/bounded_wait.hpp"
#include "test_support.hpp"

namespace quorvel::rt {
namespace {

using namespace std::chrono_literals;

// A task that sleeps `length` on `clock`, then marks `woke`.
Task<> sleeper(ManualClock& clock, Clock::duration length, std::atomic<bool>& woke) {
  co_await clock.sleep_for(length);
  woke = true;
}

// Waits in real time until `clock` has `count` sleepers parked.
bool parked(const ManualClock& clock, std::size_t count) {
  // A thousand naps of 1 ms bound the wait, so a task that never parks fails the test instead of
  // hanging it. The match is exact, so a count of 0 waits for sleepers to leave.
  for (int i = 0; i < 1000; ++i) {
    if (clock.sleepers() == count) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(ManualClock, AdvanceWakesExactlyTheSleepersWhoseDeadlineHasCome) {
  Runtime runtime(2, 1);
  ManualClock clock;
  const std::vector<std::chrono::seconds> lengths = {120s, 1s, 2s, 2s, 119s};
  // Built at full size because atomics cannot be moved, and declared before the tasks, which hold
  // references into it.
  std::vector<std::atomic<bool>> woke(lengths.size());
  std::vector<ScopedTask> tasks;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    tasks.emplace_back(runtime.executor(), sleeper(clock, lengths[i], woke[i]), "sleeper");
  }
  ASSERT_TRUE(parked(clock, lengths.size()));

  struct Step {
    std::chrono::milliseconds advance;
    std::vector<bool> woken;
  };
  // The clock stands at 999 ms, 1 s, 2 s, 119 s, 119 s and 120 s after these steps, so each
  // deadline is met exactly, and the step of 0 s must wake nobody new.
  const std::vector<Step> steps = {
      {999ms, {false, false, false, false, false}},
      {1ms, {false, true, false, false, false}},  // exactly at the deadline
      {1s, {false, true, true, true, false}},     // two sleepers of one deadline
      {117s, {false, true, true, true, true}},
      {0s, {false, true, true, true, true}},
      {1s, {true, true, true, true, true}},
  };
  auto elapsed = 0ms;
  for (const auto& step : steps) {
    elapsed += step.advance;
    clock.advance(step.advance);
    ASSERT_TRUE(clock.settle());
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      EXPECT_EQ(woke[i].load(), step.woken[i])
          << "sleeper " << i << " at " << elapsed.count() << " ms";
    }
  }
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, ASleepWhoseDeadlineHasPassedReturnsWithoutParking) {
  ManualClock clock;
  // Taken before the advance, so it lies one second in the past when the sleep begins. Nothing
  // moves the clock later: a sleep that parked would never return.
  const auto deadline = clock.now();
  clock.advance(1s);
  EXPECT_TRUE(run_task([](ManualClock& clock, Clock::time_point deadline) -> Task<bool> {
    co_await clock.sleep_until(deadline);
    co_return true;
  }(clock, deadline)));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, SettleWaitsUntilTheTaskThatRacedTheSleepHasRunOn) {
  // The woken sleep ends a race; the race then cancels its other branch, and only that
  // branch's completion resumes the task: settle() must wait for all of it. One reactor
  // thread, as settle() requires: on a pool the cancelled branch's completion may wait for
  // a thread while the settle rounds run through on another.
  Runtime runtime(1, 1);
  ManualClock clock;
  std::atomic<int> timed_out{0};
  auto racer = [](ManualClock& clock, std::atomic<int>& timed_out) -> Task<> {
    for (;;) {
      // Far longer than the 5 s limit, so the limit wins each race; every round starts a new 24 h
      // sleep.
      auto never = [&]() -> Task<> { co_await clock.sleep_for(std::chrono::hours(24)); };
      const bool finished = co_await with_timeout(clock, 5s, never());
      // A cancelled race also comes back unfinished; leaving here keeps it from being counted as a
      // timeout and ends the loop.
      if (co_await cancelled()) co_return;
      if (!finished) ++timed_out;
    }
  };
  ScopedTask task(runtime.executor(), racer(clock, timed_out), "racer");
  // One race parks two sleepers, the 24 h branch and the 5 s limit.
  ASSERT_TRUE(parked(clock, 2));
  for (int round = 1; round <= 20; ++round) {
    clock.advance(5s);
    ASSERT_TRUE(clock.settle());
    // The count keeps pace only if settling also covered the start of the next race; otherwise the
    // following advance would find no limit parked and the count would fall behind.
    ASSERT_EQ(timed_out.load(), round);
  }
}

TEST(ManualClock, ACancelledSleeperLeavesAndIsNotWaitedFor) {
  Runtime runtime(2, 1);
  ManualClock clock;
  std::atomic<bool> woke{false};
  {
    ScopedTask task(runtime.executor(), sleeper(clock, 10s, woke), "sleeper");
    ASSERT_TRUE(parked(clock, 1));
    task.cancel();
    ASSERT_TRUE(parked(clock, 0));
    // An empty table shows only that the sleep has left it; joining waits for the task's end,
    // after which the flag can be read.
    auto joined = asio::co_spawn(runtime.executor(), task.join(), asio::use_future);
    ASSERT_EQ(joined.wait_for(5s), std::future_status::ready);
  }
  EXPECT_TRUE(woke) << "the cancelled sleep returned and its task ran to its end";
  clock.advance(10s);
  // With a limit of zero this succeeds only if nothing is unsettled: the cancelled sleeper had
  // left the table, so the advance counted nobody.
  EXPECT_TRUE(clock.settle(0ms));
}

TEST(ManualClock, SleepersParkedWhenTheirContextOrTheClockGoesAreFreed) {
  // Checked by the sanitizer: nothing leaks, nothing is touched after it went.
  std::atomic<bool> woke{false};
  {
    ManualClock clock;
    {
      asio::io_context io;
      asio::co_spawn(io, sleeper(clock, 1s, woke), LogEscapedException{"sleeper"});
      // Runs the task up to its parked sleep and returns; the context is then destroyed with the
      // task still suspended, and the frame's destruction must take the entry out of the table.
      io.poll();
      EXPECT_EQ(clock.sleepers(), 1u);
    }
    EXPECT_EQ(clock.sleepers(), 0u);
    clock.advance(1s);
    EXPECT_TRUE(clock.settle(0ms));
  }
  {
    asio::io_context io;
    {
      ManualClock clock;
      asio::co_spawn(io, sleeper(clock, 1s, woke), LogEscapedException{"sleeper"});
      io.poll();
      EXPECT_EQ(clock.sleepers(), 1u);
    }
    // The clock is gone, but the sleeping frame holds its state, so the context can still be
    // polled and later free the frame.
    io.poll();
  }
  EXPECT_FALSE(woke);
}

TEST(ScopedTask, DroppingTheOwnerCancelsTheTaskAtItsNextWait) {
  Runtime runtime(2, 1);
  std::atomic<bool> reached_end{false};
  std::atomic<bool> started{false};
  {
    auto sleeper = [](std::atomic<bool>& started, std::atomic<bool>& reached_end) -> Task<> {
      started = true;
      asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
      co_await timer.async_wait(nothrow);
      reached_end = true;
    };
    ScopedTask task(runtime.executor(), sleeper(started, reached_end), "sleeper");
    while (!started) std::this_thread::sleep_for(1ms);
    auto joined = asio::co_spawn(runtime.executor(), task.join(), asio::use_future);
    task.cancel();
    // The timer is set to 60 s, so an end within 5 s shows that the cancellation cut the wait
    // short.
    EXPECT_EQ(joined.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(task.finished());
  }
  EXPECT_TRUE(reached_end);  // the cancelled wait returned, the task then ran to its end
}

TEST(RunBlocking, RunsOnThePoolAndReturnsTheResult) {
  Runtime runtime(1, 1);
  auto caller = std::this_thread::get_id();
  auto future = asio::co_spawn(
      runtime.executor(),
      [&]() -> Task<bool> {
        auto pool_thread = co_await run_blocking(runtime.blocking_pool(),
                                                 [] { return std::this_thread::get_id(); });
        co_return pool_thread != caller;
      },
      asio::use_future);
  EXPECT_TRUE(sys::testing::get_within(future, "the pool hop"));
}

}  // namespace
}  // namespace quorvel::rt

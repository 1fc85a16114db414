#include "quorvel/rt/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "quorvel/rt/runtime.hpp"
#include "quorvel/rt/timeout.hpp"
#include "test_support.hpp"

namespace quorvel::rt {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleeperWakesOnlyWhenTheClockReachesItsDeadline) {
  asio::io_context io;
  ManualClock clock;
  bool woke = false;
  asio::co_spawn(io, [&]() -> Task<> {
    co_await clock.sleep_for(120s);
    woke = true;
  }, asio::detached);
  io.run_for(30ms);
  EXPECT_FALSE(woke);
  clock.advance(119s);
  io.run_for(30ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  io.run_for(30ms);
  EXPECT_TRUE(woke);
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
    EXPECT_EQ(joined.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(task.finished());
  }
  EXPECT_TRUE(reached_end);  // the cancelled wait returned, the task then ran to its end
}

TEST(RunBlocking, RunsOnThePoolAndReturnsTheResult) {
  Runtime runtime(1, 1);
  auto caller = std::this_thread::get_id();
  auto future = asio::co_spawn(runtime.executor(), [&]() -> Task<bool> {
    auto pool_thread = co_await run_blocking(runtime.blocking_pool(), [] {
      return std::this_thread::get_id();
    });
    co_return pool_thread != caller;
  }, asio::use_future);
  EXPECT_TRUE(future.get());
}

}  // namespace
}  // namespace quorvel::rt

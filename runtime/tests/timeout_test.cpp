/*
 * Races a short task and a long one against a time limit, expecting the value from the first and
 * nullopt from the second.
 */
#include "quorvel/rt/timeout.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quorvel::rt {
namespace {

using namespace std::chrono_literals;

Task<int> answer_after(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // The wait's outcome is ignored, so 42 follows even when the timer is cancelled.
  co_await timer.async_wait(nothrow);
  co_return 42;
}

TEST(WithTimeout, GivesTheResultWhenTheTaskIsFaster) {
  EXPECT_EQ(run_task(with_timeout(steady_clock(), 1s, answer_after(1ms))), 42);
}

TEST(WithTimeout, GivesNothingWhenTheLimitRunsOutFirst) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_task(with_timeout(steady_clock(), 20ms, answer_after(10s))), std::nullopt);
  // Far above the 20 ms limit and far below the task's 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace quorvel::rt

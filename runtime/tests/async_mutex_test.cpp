/*
 * Checks that the coroutine mutex passes from holder to holder in arrival order, and that an
 * abandoned wait takes nothing with it.
 */
#include "quorvel/rt/async_mutex.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/timeout.hpp"
#include "test_support.hpp"

namespace quorvel::rt {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, SerialisesHoldersAcrossWaitsInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  auto holder = [&](int id) -> Task<> {
    auto guard = co_await mutex.lock();
    EXPECT_TRUE(guard.has_value());
    order.push_back(id);
    // Suspending with the lock held lets the other holders run; without exclusion the ids would
    // interleave, as in 1, 2, 3, 1, 2, 3.
    asio::steady_timer timer(io, 5ms);
    co_await timer.async_wait(nothrow);
    order.push_back(id);
  };
  for (int id = 1; id <= 3; ++id) asio::co_spawn(io, holder(id), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 1, 2, 2, 3, 3}));
}

TEST(AsyncMutex, CancelledWaiterLeavesTheLockFree) {
  auto outcome = run_task([]() -> Task<bool> {
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    EXPECT_TRUE(held.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
    // A waiter that gives up after 10 ms must not swallow the token.
    auto waited = co_await with_timeout(steady_clock(), 10ms, mutex.lock());
    EXPECT_FALSE(waited.has_value());
    // The waiter that timed out is gone by now, so the unlock has nobody to pass the lock to and
    // the next try_lock must succeed.
    held->unlock();
    co_return mutex.try_lock().has_value();
  }());
  EXPECT_TRUE(outcome);
}

}  // namespace
}  // namespace quorvel::rt

// Placing work on single-threaded reactors: one key's work stays on one thread, and
// different keys spread over the threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "quorvel/rt/reactors.hpp"
#include "quorvel/sys/bounded_wait.hpp"

namespace quorvel::rt {
namespace {

// Blocks the caller until the posted job has told its thread's id. Calling it from the placement's
// own reactor thread would hang, as the job could not get its turn.
std::thread::id thread_of(const Placement& placement) {
  std::promise<std::thread::id> ran;
  asio::post(placement.executor(), [&] { ran.set_value(std::this_thread::get_id()); });
  return sys::testing::get_within(ran.get_future(), "the placed job's run");
}

TEST(Reactors, OneKeysWorkRunsOnOneThreadWhileItIsPlaced) {
  Reactors reactors(4, asio::system_executor());
  const Placement first = reactors.place("device-a");
  const Placement second = reactors.place("device-a");
  const auto thread = thread_of(first);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(thread_of(first), thread);
    EXPECT_EQ(thread_of(second), thread);
  }
}

TEST(Reactors, KeysPlacedTogetherGetThreadsOfTheirOwn) {
  // As many reactors as keys, and all three placements live to the end of the test, so no two keys
  // have a reason to share a thread.
  Reactors reactors(3, asio::system_executor());
  const Placement a = reactors.place("device-a");
  const Placement b = reactors.place("device-b");
  const Placement c = reactors.place("device-c");
  EXPECT_NE(thread_of(a), thread_of(b));
  EXPECT_NE(thread_of(b), thread_of(c));
  EXPECT_NE(thread_of(a), thread_of(c));
}

TEST(Reactors, AReleasedKeysThreadGoesToTheNextKey) {
  Reactors reactors(2, asio::system_executor());
  const Placement a = reactors.place("device-a");
  std::thread::id b_thread;
  {
    // The inner scope ends this placement while `a` still holds the other of the two reactors,
    // which leaves one free thread for the next key. The id is kept outside to compare with.
    const Placement b = reactors.place("device-b");
    b_thread = thread_of(b);
  }
  const Placement c = reactors.place("device-c");
  EXPECT_EQ(thread_of(c), b_thread);
  EXPECT_NE(thread_of(c), thread_of(a));
}

TEST(Reactors, WithoutReactorsEveryPlacementRunsOnTheFallback) {
  asio::io_context fallback;
  Reactors reactors(0, fallback.get_executor());
  const Placement a = reactors.place("device-a");
  bool ran = false;
  // The context runs handlers only inside run(), on this thread, so a plain bool is enough. Had
  // the job gone elsewhere, run() would find no work and return with `ran` still false.
  asio::post(a.executor(), [&] { ran = true; });
  fallback.run();
  EXPECT_TRUE(ran);
}

TEST(Reactors, ADrainEndsWhenTheLastHandlerReturnedAndNotBefore) {
  Reactors reactors(2, asio::system_executor());
  const Placement a = reactors.place("device-a");
  std::promise<void> release;
  std::atomic<bool> ran = false;
  // The handler occupies its reactor until `release` is set, so the first drain has to reach its
  // 50 ms deadline and report false.
  asio::post(a.executor(), [&ran, held = release.get_future().share()] {
    held.wait();
    ran = true;
  });
  EXPECT_FALSE(
      reactors.drain_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)))
      << "the drain ended while a handler still ran";
  release.set_value();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(reactors.drain_until(asked + std::chrono::seconds(10)))
      << "the reactors did not run out of work within 10 s of the handler's release";
  EXPECT_TRUE(ran);
  // The drain has to end because the work did, not by sitting out its 10 s deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
}

// Placed work relies on taking turns, as it does on a reactor: a task whose waits race each
// other must not resume on two threads at once, or a cancellation meant for one wait can
// arrive while that wait is being armed and be lost.
TEST(Reactors, WithoutReactorsOnePlacementsWorkTakesTurnsOnAPoolOfThreads) {
  asio::thread_pool pool(4);
  Reactors reactors(0, pool.get_executor());
  const Placement placed = reactors.place("device-a");
  constexpr int kHandlers = 400;
  std::atomic<int> inside = 0;
  std::atomic<int> most_inside = 0;
  std::atomic<int> ran = 0;
  std::promise<void> all_ran;
  for (int i = 0; i < kHandlers; ++i) {
    asio::post(placed.executor(), [&] {
      const int now_inside = ++inside;
      int most = most_inside.load();
      // Raises the maximum without a lock. A failed exchange reloads `most`: with `now_inside` 2
      // and `most` 1, a 3 stored meanwhile by another thread ends the loop and is kept.
      while (now_inside > most && !most_inside.compare_exchange_weak(most, now_inside)) {
      }
      // Staying inside for a moment gives the pool's other threads time to overlap, if the
      // placement let them.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      --inside;
      if (++ran == kHandlers) all_ran.set_value();
    });
  }
  quorvel::sys::testing::get_within(all_ran.get_future(), "every posted handler running");
  EXPECT_EQ(most_inside.load(), 1) << "handlers of one placement ran at the same time";
  // The last handler may still be returning from set_value. Joining ends the pool's threads before
  // the promise and counters they refer to are destroyed.
  pool.join();
}

}  // namespace
}  // namespace quorvel::rt

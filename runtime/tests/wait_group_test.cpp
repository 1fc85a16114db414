#include "quorvel/rt/wait_group.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace quorvel::rt {
namespace {

using namespace std::chrono_literals;

// A wait on its own thread, to watch whether it has returned.
std::future<void> wait_on_thread(WaitGroup& group) {
  return std::async(std::launch::async, [&group] { group.wait(); });
}

bool returned_within(std::future<void>& waiting, std::chrono::milliseconds limit) {
  return waiting.wait_for(limit) == std::future_status::ready;
}

TEST(WaitGroup, WaitReturnsAtOnceWhenNothingRuns) {
  WaitGroup group;
  group.wait();
  group.add();
  group.done();
  auto waiting = wait_on_thread(group);
  EXPECT_TRUE(returned_within(waiting, 5s));
}

TEST(WaitGroup, WaitReturnsOnlyAfterTheLastDoneIncludingWorkAddedWhileItWaits) {
  WaitGroup group;
  group.add();
  group.add();
  auto waiting = wait_on_thread(group);
  std::thread([&group] { group.done(); }).join();
  EXPECT_FALSE(returned_within(waiting, 50ms)) << "returned with work still running";

  // Added while the wait is under way: it waits for this one too.
  group.add();
  std::thread([&group] { group.done(); }).join();
  EXPECT_FALSE(returned_within(waiting, 50ms)) << "returned before work added during the wait";

  std::thread([&group] { group.done(); }).join();
  EXPECT_TRUE(returned_within(waiting, 5s));
}

}  // namespace
}  // namespace quorvel::rt

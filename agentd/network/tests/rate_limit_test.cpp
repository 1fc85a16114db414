/*
 * Checks a limiter of 120 takes per 60-second window, using a manual clock so that window edges
 * are exact and no test sleeps. The window is fixed and starts when the limiter is created; it
 * does not slide with the takes.
 */
#include <gtest/gtest.h>

#include "agentd/network/rate_limit.hpp"

namespace agentd::network {
namespace {

using namespace std::chrono_literals;

int allowed_of(RateLimit& limit, int takes) {
  int allowed = 0;
  for (int i = 0; i < takes; ++i) allowed += limit.take() ? 1 : 0;
  return allowed;
}

TEST(RateLimit, AllowsOneHundredTwentyTakesPerWindow) {
  quorvel::rt::ManualClock clock;
  RateLimit limit(clock);
  EXPECT_EQ(allowed_of(limit, 120), 120);
  EXPECT_FALSE(limit.take());
  EXPECT_EQ(allowed_of(limit, 50), 0) << "every later take in the window is refused";
}

TEST(RateLimit, TheWindowLastsUntilSixtyWholeSecondsHavePassed) {
  quorvel::rt::ManualClock clock;
  RateLimit limit(clock);
  // The 121st take is the refused one, so the window is full before the clock moves.
  EXPECT_EQ(allowed_of(limit, 121), 120);
  clock.advance(59900ms);
  EXPECT_FALSE(limit.take()) << "59.9 seconds on, still the same window";
  clock.advance(100ms);
  EXPECT_TRUE(limit.take()) << "60 seconds on, a new window starts at count 1";
  // The take just above used one of the new window's 120, which leaves 119.
  EXPECT_EQ(allowed_of(limit, 120), 119);
}

TEST(RateLimit, RefusedTakesCountToo) {
  quorvel::rt::ManualClock clock;
  RateLimit limit(clock);
  EXPECT_EQ(allowed_of(limit, 1000), 120);
  clock.advance(60s);
  EXPECT_EQ(allowed_of(limit, 121), 120) << "the new window forgets the old count";
}

TEST(RateLimit, TheFirstWindowBeginsAtCreationNotAtTheFirstTake) {
  quorvel::rt::ManualClock clock;
  RateLimit limit(clock);
  clock.advance(59s);
  EXPECT_EQ(allowed_of(limit, 121), 120);
  clock.advance(1s);  // 60 seconds after creation: the window restarts
  // A window begun by the first take, at 59 s, would last until 119 s and refuse this one.
  EXPECT_TRUE(limit.take());
}

}  // namespace
}  // namespace agentd::network

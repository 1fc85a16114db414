#include "token_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "agentd/network/rate_limit.hpp"
#include "quorvel/rt/clock.hpp"

namespace quorvel::load {
namespace {

using std::chrono::milliseconds;

// Every token of one connection (openings at 0, then each stream's requests), in time
// order, as offsets from the connection's start.
std::vector<milliseconds> tokens(const TokenSchedule& schedule, std::uint32_t streams) {
  std::vector<milliseconds> all(streams, milliseconds{0});
  for (std::uint32_t stream = 0; stream < streams; ++stream) {
    for (std::uint64_t n = 0; auto slot = schedule.request(stream, n); ++n) {
      EXPECT_LT(slot->at, slot->deadline);
      all.push_back(slot->at);
    }
  }
  std::sort(all.begin(), all.end());
  return all;
}

struct Case {
  const char* name;
  milliseconds run;
  std::uint32_t streams;
  std::uint64_t requests;  // per connection over the run
};

// The host's own limiter, fed each token as the host would see it: `host_lag` later
// than this side sent it, with the window set up `setup_lag` after this side's start.
// The schedule must use the budget and never be refused, whichever way the lags go.
TEST(TokenScheduleTest, SpendsTheWholeBudgetAndTheHostsLimiterRefusesNoToken) {
  const Case cases[] = {
      {"short run, 8 streams", milliseconds{5'000}, 8, 112},
      {"one window, 8 streams", milliseconds{60'000}, 8, 112},
      {"one stream", milliseconds{10'000}, 1, 119},
      {"seven streams do not divide the budget", milliseconds{5'000}, 7, 113},
      {"three windows", milliseconds{189'000}, 8, 112 + 120 + 120},
  };
  const milliseconds lags[] = {milliseconds{0}, milliseconds{1'500}, milliseconds{2'900}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TokenSchedule schedule(c.run, c.streams);
    EXPECT_EQ(schedule.requests_per_connection(), c.requests);
    const auto sent = tokens(schedule, c.streams);
    ASSERT_EQ(sent.size(), c.requests + c.streams);
    EXPECT_LT(sent.back(), c.run);
    for (auto setup_lag : lags) {
      for (auto host_lag : lags) {
        rt::ManualClock clock;
        const auto start = clock.now();
        clock.advance(setup_lag);
        agentd::network::RateLimit limit(clock);
        std::size_t refused = 0;
        for (auto at : sent) {
          const auto seen = start + at + host_lag;
          if (seen > clock.now()) clock.advance(seen - clock.now());
          if (!limit.take()) ++refused;
        }
        EXPECT_EQ(refused, 0u) << "setup lag " << setup_lag.count() << " ms, host lag "
                               << host_lag.count() << " ms";
      }
    }
  }
}

TEST(TokenScheduleTest, ARequestLateForItsWindowIsDueBeforeTheWindowCloses) {
  const TokenSchedule schedule(milliseconds{130'000}, 8);
  auto first = schedule.request(0, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->deadline, TokenSchedule::kHostWindow - TokenSchedule::kMargin);
  // Stream 0 spends 14 requests in epoch 0, so its 15th is epoch 1's first token.
  auto next_epoch = schedule.request(0, 14);
  ASSERT_TRUE(next_epoch);
  EXPECT_EQ(next_epoch->at, TokenSchedule::kHostWindow + TokenSchedule::kMargin);
  EXPECT_EQ(next_epoch->deadline, 2 * TokenSchedule::kHostWindow);
  EXPECT_FALSE(schedule.request(8, 0));
}

}  // namespace
}  // namespace quorvel::load

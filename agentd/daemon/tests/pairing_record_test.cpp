#include <gtest/gtest.h>

#include "agentd/daemon/pairing.hpp"

namespace agentd {
namespace {

using namespace std::chrono_literals;
using Clock = quorvel::rt::Clock;

TEST(PairingRecord, ExpiryRuleAtItsEdges) {
  const Clock::time_point deadline = Clock::time_point{} + 1000s;
  struct Case {
    const char* state;
    Clock::duration read_at;  // relative to the deadline
    bool expires;
  };
  const Case cases[] = {
      {"waiting", -1ms, false}, {"waiting", 0ms, true},    {"pending", 5s, true},
      {"approved", 5s, false},  {"rejected", 5s, false},   {"cancelled", 5s, false},
      {"expired", 5s, false},   {"idle", 5s, false},
  };
  for (const auto& c : cases) {
    Pairing pairing;
    pairing.state.state = c.state;
    pairing.state.request = types::PairRequest{};
    pairing.state.request->state = c.state;
    pairing.token_hash.emplace();
    pairing.deadline = deadline;
    EXPECT_EQ(pairing.expire(deadline + c.read_at), c.expires) << c.state;
    if (c.expires) {
      EXPECT_EQ(pairing.state.state, "expired");
      EXPECT_EQ(pairing.state.request->state, "expired");
      EXPECT_FALSE(pairing.token_hash);
    } else {
      EXPECT_EQ(pairing.state.state, c.state);
      EXPECT_TRUE(pairing.token_hash);
    }
  }
}

TEST(PairingRecord, AWindowThatNeverOpenedNeverExpires) {
  Pairing pairing;
  EXPECT_FALSE(pairing.expire(Clock::time_point::max()));
  EXPECT_EQ(pairing.state.state, "idle");
}

}  // namespace
}  // namespace agentd

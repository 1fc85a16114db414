/*
 * Drives a Pairing record directly, with deadlines and read times passed in as plain time points,
 * so no daemon, task or running clock takes part. The tests force the record into a state by
 * writing its fields, then check whether it expires, counts as open, yields a pending request or
 * can be cancelled. The session state and the state inside its request are set as a pair and are
 * expected to move together.
 */
#include <gtest/gtest.h>

#include "agentd/daemon/pairing.hpp"
#include "agentd/types/words.hpp"

namespace agentd {
namespace {

using namespace std::chrono_literals;
using Clock = quorvel::rt::Clock;

// The deadline itself already counts as too late: a waiting record read at -1ms is left alone, at
// 0ms it expires. States that are neither waiting nor pending stay as they are even 5s past it.
TEST(PairingRecord, ExpiryRuleAtItsEdges) {
  const Clock::time_point deadline = Clock::time_point{} + 1000s;
  struct Case {
    const char* state;
    Clock::duration read_at;  // relative to the deadline
    bool expires;
  };
  const Case cases[] = {
      {"waiting", -1ms, false}, {"waiting", 0ms, true},  {"pending", 5s, true},
      {"approved", 5s, false},  {"rejected", 5s, false}, {"cancelled", 5s, false},
      {"expired", 5s, false},   {"idle", 5s, false},
  };
  for (const auto& c : cases) {
    Pairing pairing;
    pairing.state.state = c.state;
    pairing.state.request = types::PairRequest{};
    pairing.state.request->state = c.state;
    // Gives the record a hash to lose, so the checks below can tell whether expiry dropped it.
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

// With no deadline set, even the largest time point leaves the record idle.
TEST(PairingRecord, AWindowThatNeverOpenedNeverExpires) {
  Pairing pairing;
  EXPECT_FALSE(pairing.expire(Clock::time_point::max()));
  EXPECT_EQ(pairing.state.state, "idle");
}

TEST(PairingRecord, OnlyAnOpenWindowIsCancelledAndOnlyAPendingRequestIsFound) {
  struct Case {
    const char* state;
    bool open;
    bool ended;  // nothing it held goes on; a window never opened has not ended
  };
  const Case cases[] = {{"waiting", true, false},   {"pending", true, false},
                        {"approved", false, true},  {"rejected", false, true},
                        {"cancelled", false, true}, {"expired", false, true},
                        {"idle", false, false}};
  for (const auto& c : cases) {
    Pairing pairing;
    // The deadline is the clock's epoch, yet is_open() and cancel() below still treat waiting and
    // pending as open: they go by the state and take no time.
    pairing.open("session", "2026-01-01T00:00:00.000Z", Pairing::Digest{}, Clock::time_point{});
    EXPECT_EQ(pairing.state.state, "waiting");
    EXPECT_FALSE(pairing.state.request);
    pairing.state.state = c.state;
    pairing.state.request = types::PairRequest{};
    pairing.state.request->request_id = "request";
    pairing.state.request->state = c.state;
    EXPECT_EQ(pairing.is_open(), c.open) << c.state;
    EXPECT_EQ(types::pairing_state::is_open(c.state), c.open) << c.state;
    // has_ended is not the opposite of is_open: idle is neither.
    EXPECT_EQ(types::pairing_state::has_ended(c.state), c.ended) << c.state;
    EXPECT_EQ(pairing.pending_request("request") != nullptr, std::string_view(c.state) == "pending")
        << c.state;
    EXPECT_EQ(pairing.pending_request("another"), nullptr);

    EXPECT_EQ(pairing.cancel(), c.open) << c.state;
    const char* after = c.open ? "cancelled" : c.state;
    EXPECT_EQ(pairing.state.state, after);
    EXPECT_EQ(pairing.state.request->state, after);
    // The hash goes exactly when cancel() closed something. The approved case still has one
    // because open() stored it and the test then changed just the state.
    EXPECT_EQ(pairing.token_hash.has_value(), !c.open) << c.state;
    EXPECT_FALSE(pairing.cancel());  // a second cancel finds nothing open
  }
}

TEST(PairingRecord, ADecisionFindsThePendingRequestOnlyBeforeTheDeadline) {
  const Clock::time_point deadline = Clock::time_point{} + 1000s;
  for (const auto read_at : {-1ms, 0ms}) {
    Pairing pairing;
    pairing.open("session", "2026-01-01T00:00:00.000Z", Pairing::Digest{}, deadline);
    pairing.state.state = "pending";
    pairing.state.request = types::PairRequest{};
    pairing.state.request->request_id = "request";
    pairing.state.request->state = "pending";
    const bool before = read_at < 0ms;
    // Expiry is applied before the lookup, so at 0ms a matching id still gives nullptr, and the
    // call itself has moved the state to expired.
    EXPECT_EQ(pairing.pending_after_expiry("request", deadline + read_at) != nullptr, before);
    EXPECT_EQ(pairing.state.state, before ? "pending" : "expired");
  }
}

}  // namespace
}  // namespace agentd

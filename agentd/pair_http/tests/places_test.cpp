/*
 * Checks, without sockets or a running clock, how places are shared among source addresses and how
 * refusals are turned into log lines. PlaceTable is driven by a sequence of admit calls, with
 * set_phase and release changing which places may be ended and how many an address holds.
 * RefusalLog receives its time as an argument, so intervals are tested by passing later times.
 * Both keep state between calls, so the order of the steps is part of each test.
 */
#include "places.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "refusal_log.hpp"

namespace agentd::pair_http {
namespace {

using Outcome = Admission::Outcome;
constexpr SourceAddress kA = 0x7F000002;  // 127.0.0.2
constexpr SourceAddress kB = 0x7F000003;
constexpr SourceAddress kC = 0x7F000004;

TEST(PlaceTable, GivesEachAddressItsShareAndMakesRoomOnlyForAnAddressHoldingFewer) {
  struct Step {
    SourceAddress source;
    Outcome outcome;
    std::optional<std::size_t> ended;  // the n-th admitted place (from 1) that it ends
  };
  struct Case {
    const char* name;
    std::size_t capacity, share;
    std::vector<Step> steps;
  };
  // In the second case kA holds places 1 and 3 and kB holds 2, so kC, with none, gets the room of
  // kA's older place 1. In the third, kA is refused because it holds one place, as kB does. kC
  // then ends place 1, the older of two equal holders' places, and is refused in turn once it
  // holds one itself.
  const Case cases[] = {
      {"one address stops at its share, another still gets in",
       4,
       2,
       {{kA, Outcome::admitted, {}},
        {kA, Outcome::admitted, {}},
        {kA, Outcome::source_at_share, {}},
        {kB, Outcome::admitted, {}}}},
      {"full: the oldest of the address holding most makes room",
       3,
       3,
       {{kA, Outcome::admitted, {}},
        {kB, Outcome::admitted, {}},
        {kA, Outcome::admitted, {}},
        {kC, Outcome::admitted, 1}}},
      {"full: an address holding as many as any other is refused",
       2,
       2,
       {{kA, Outcome::admitted, {}},
        {kB, Outcome::admitted, {}},
        {kA, Outcome::listener_full, {}},
        {kC, Outcome::admitted, 1},
        {kC, Outcome::listener_full, {}}}},
  };
  for (const auto& c : cases) {
    PlaceTable table(c.capacity, c.share);
    std::vector<PlaceId> admitted;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      const auto admission = table.admit(step.source);
      EXPECT_EQ(admission.outcome, step.outcome) << c.name << ", step " << i;
      if (step.ended) {
        ASSERT_TRUE(admission.ended) << c.name << ", step " << i;
        // Step numbers count from 1 and the vector from 0, hence the subtraction.
        EXPECT_EQ(*admission.ended, admitted.at(*step.ended - 1)) << c.name << ", step " << i;
      } else {
        EXPECT_FALSE(admission.ended) << c.name << ", step " << i;
      }
      // Refused steps get no number. In the third case the fourth step is therefore the third
      // admitted place.
      if (admission.outcome == Outcome::admitted) admitted.push_back(admission.place);
    }
    EXPECT_LE(table.size(), c.capacity) << c.name;
  }
}

TEST(PlaceTable, KeepsAConnectionWithTheSubmissionAndEndsAnAnsweredOneFirst) {
  PlaceTable table(3, 3);
  const auto answering = table.admit(kA).place;
  const auto reading = table.admit(kA).place;
  const auto lingering = table.admit(kA).place;
  table.set_phase(answering, PlacePhase::answering);
  table.set_phase(lingering, PlacePhase::lingering);
  // The lingering place is the newest of kA's three, yet it goes first: its phase outweighs its
  // age.
  const auto first = table.admit(kB);
  ASSERT_TRUE(first.ended);
  EXPECT_EQ(*first.ended, lingering);
  // kA is left with the answering and the reading place. The answering one is older but may not be
  // ended, so the reading one goes, and kA, kB and kC now hold one place each.
  const auto second = table.admit(kC);
  ASSERT_TRUE(second.ended);
  EXPECT_EQ(*second.ended, reading);
  // Only the connection with the submission is left of kA's: nothing can be ended for kC.
  table.set_phase(first.place, PlacePhase::answering);
  EXPECT_EQ(table.admit(kC).outcome, Outcome::listener_full);
  // A place given back is free again, and its address's count with it.
  table.release(answering);
  // Zero shows that the two places ended earlier were already taken off kA's count, not just the
  // one released here.
  EXPECT_EQ(table.held_by(kA), 0u);
  EXPECT_EQ(table.admit(kA).outcome, Outcome::admitted);
  // Releasing a place that was given to another changes nothing.
  table.release(reading);
  EXPECT_EQ(table.size(), 3u);
}

TEST(RefusalLog, TellsEachAddressAndKindOncePerIntervalWithItsCount) {
  using namespace std::chrono_literals;
  const RefusalLog::TimePoint start{};
  RefusalLog log(10s, 64, 8);
  struct Step {
    Refusal kind;
    SourceAddress source;
    std::chrono::seconds at;
    std::optional<std::string> line;
  };
  const std::string a_at_share =
      "pairing listener: refused {} from 127.0.0.2, which already holds 8 of the 64 places";
  // Fills the count into the template, including the noun, because "connection" changes to
  // "connections" above one.
  const auto at_share = [&](const char* count) {
    auto text = a_at_share;
    text.replace(text.find("{}"), 2, count);
    return text;
  };
  // The first refusal is told at once. Those at 1s and 9s are held back, and the one at 10s, a
  // full interval after the first line, reports all three. Other kinds at 9s have their own
  // entries and are told immediately. The refusal at 12s is left over for flush.
  const Step steps[] = {
      {Refusal::source_at_share, kA, 0s, at_share("1 connection")},
      {Refusal::source_at_share, kA, 1s, std::nullopt},
      {Refusal::source_at_share, kA, 9s, std::nullopt},
      {Refusal::listener_full, kA, 9s,
       "pairing listener full: refused 1 connection from 127.0.0.2, all 64 places taken"},
      {Refusal::ended_for_room, kB, 9s,
       "pairing listener full: ended 1 connection from 127.0.0.3 to make room for other "
       "addresses"},
      {Refusal::source_at_share, kA, 10s, at_share("3 connections")},
      {Refusal::source_at_share, kA, 12s, std::nullopt},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(log.note(step.kind, step.source, start + step.at), step.line) << step.at.count();
  }
  EXPECT_EQ(log.flush(), std::vector<std::string>{at_share("1 connection")});
  // The first flush cleared the held-back counts, so a second one has nothing to tell.
  EXPECT_TRUE(log.flush().empty());
}

TEST(RefusalLog, CountsAddressesBeyondItsBoundTogether) {
  using namespace std::chrono_literals;
  RefusalLog log(10s, 64, 8);
  const RefusalLog::TimePoint now{};
  // These addresses all differ, so each is told at once and takes an entry of its own until the
  // bound is reached.
  for (SourceAddress i = 0; i < RefusalLog::kMaxAddresses; ++i) {
    ASSERT_TRUE(log.note(Refusal::listener_full, 0x0A000000 + i, now));
  }
  EXPECT_EQ(log.note(Refusal::listener_full, 0x0B000000, now),
            "pairing listener full: refused 1 connection from other addresses, all 64 places "
            "taken");
  // A new address, but it shares the entry for other addresses, which has already been told in
  // this interval. It is counted and left for flush.
  EXPECT_EQ(log.note(Refusal::listener_full, 0x0B000001, now), std::nullopt);
  EXPECT_EQ(log.flush(), std::vector<std::string>{
                             "pairing listener full: refused 1 connection from other addresses, "
                             "all 64 places taken"});
}

}  // namespace
}  // namespace agentd::pair_http

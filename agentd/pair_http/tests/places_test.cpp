#include "places.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        EXPECT_EQ(*admission.ended, admitted.at(*step.ended - 1)) << c.name << ", step " << i;
      } else {
        EXPECT_FALSE(admission.ended) << c.name << ", step " << i;
      }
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
  const auto first = table.admit(kB);
  ASSERT_TRUE(first.ended);
  EXPECT_EQ(*first.ended, lingering);
  const auto second = table.admit(kC);
  ASSERT_TRUE(second.ended);
  EXPECT_EQ(*second.ended, reading);
  // Only the connection with the submission is left of kA's: nothing can be ended for kC.
  table.set_phase(first.place, PlacePhase::answering);
  EXPECT_EQ(table.admit(kC).outcome, Outcome::listener_full);
  // A place given back is free again, and its address's count with it.
  table.release(answering);
  EXPECT_EQ(table.held_by(kA), 0u);
  EXPECT_EQ(table.admit(kA).outcome, Outcome::admitted);
  // Releasing a place that was given to another changes nothing.
  table.release(reading);
  EXPECT_EQ(table.size(), 3u);
}

}  // namespace
}  // namespace agentd::pair_http

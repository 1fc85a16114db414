/*
 * Checks when a falling count of open connections should make the relay return memory.
 */
#include <gtest/gtest.h>

#include <vector>

#include "memory.hpp"

namespace quorvel::relay_server {
namespace {

TEST(RelayMemoryReturn, EachHalvingOfTheOpenConnectionsReturnsMemoryDownToAFew) {
  MemoryReturn rule(16);
  struct Step {
    std::size_t open;
    bool returns;
  };
  // Each true step sets a new mark to halve: 2000 to 1000, then 500. From 15, already below 16,
  // falling to 7 returns nothing.
  const Step steps[] = {
      {2000, false},
      {1001, false},
      {1000, true},
      {600, false},
      {500, true},
      {250, true},
      {125, true},
      {62, true},
      {31, true},
      {15, true},
      {7, false},
      {0, false},
      // A new crowd, and its departure at once.
      {800, false},
      {0, true},
      {3, false},
      {0, false},
  };
  for (const auto& step : steps) EXPECT_EQ(rule.on_count(step.open), step.returns) << step.open;
}

}  // namespace
}  // namespace quorvel::relay_server

/*
 * Checks how refused upgrades are counted by source and turned into one log line per interval.
 * Taking the summary ends the interval, so the order of add and take_summary calls decides what
 * each line holds.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "refusals.hpp"

namespace quorvel::relay_server {
namespace {

using relay::Answer;

asio::ip::address ip(const std::string& text) {
  return asio::ip::make_address(text);
}

TEST(RelayRefusedUpgrades, AnIntervalIsOneLineNamingTheSourcesRefusedMost) {
  RefusedUpgrades refused;
  EXPECT_EQ(refused.take_summary(), std::nullopt);
  // The first refusal of a source in an interval is worth a line of its own.
  EXPECT_TRUE(refused.add(ip("192.0.2.1"), Answer::unauthorized));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(refused.add(ip("192.0.2.1"), Answer::unauthorized));
  // Another status from a known source earns no line of its own; it only adds to that source's
  // counts.
  EXPECT_FALSE(refused.add(ip("192.0.2.1"), Answer::service_unavailable));
  EXPECT_TRUE(refused.add(ip("2001:db8::1"), Answer::bad_request));
  EXPECT_EQ(refused.take_summary(),
            "refused 5 upgrades: 4 from 192.0.2.1 (401 x3, 503 x1), 1 from 2001:db8::1 (400 x1)");
  EXPECT_EQ(refused.take_summary(), std::nullopt) << "a new interval starts empty";
  EXPECT_TRUE(refused.add(ip("192.0.2.1"), Answer::unauthorized)) << "first of a new interval";
  refused.take_summary();

  // Past the sources it names, the rest is summed; past those it keeps, too.
  for (std::size_t i = 0; i < RefusedUpgrades::kSourcesNamed + 2; ++i) {
    // Source i is refused i + 1 times, so seven sources make 28. The five largest are named, and
    // the last two add up to 1 + 2 = 3.
    for (std::size_t n = 0; n <= i; ++n) {
      refused.add(ip(fmt::format("198.51.100.{}", i)), Answer::unauthorized);
    }
  }
  EXPECT_EQ(refused.take_summary(),
            "refused 28 upgrades: 7 from 198.51.100.6 (401 x7), 6 from 198.51.100.5 (401 x6), "
            "5 from 198.51.100.4 (401 x5), 4 from 198.51.100.3 (401 x4), 3 from 198.51.100.2 "
            "(401 x3), 3 from 2 other sources");
  // Here 266 sources are refused once each. Five are named, 251 more are kept, and the last 10 are
  // merely counted, hence "more than 251".
  for (std::size_t i = 0; i < RefusedUpgrades::kSourcesKept + 10; ++i) {
    refused.add(ip(fmt::format("10.0.{}.{}", i / 256, i % 256)), Answer::unauthorized);
  }
  const auto summary = refused.take_summary();
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->starts_with("refused 266 upgrades: 1 from 10.0.0.")) << *summary;
  EXPECT_TRUE(summary->ends_with(", 261 from more than 251 other sources")) << *summary;
}

}  // namespace
}  // namespace quorvel::relay_server

/*
 * Runs Hello::negotiate over a table of peer greetings. A case either gives the frame limit that
 * must come back or holds nullopt, and then the result must be an error of kind HelloRejected.
 */
#include <gtest/gtest.h>

#include "wyr_protocol/messages.hpp"

namespace wyr_protocol {
namespace {

struct NegotiationCase {
  const char* name;
  Hello peer;
  std::optional<std::uint32_t> limit;  // nullopt: refused
};

TEST(HelloNegotiate, AcceptsCompatiblePeersAndBoundsTheirLimit) {
  // The cases sit on both sides of a bound: a limit of 1024 is accepted and 1023 refused, an id of
  // 128 bytes is accepted and one of 129 refused. Too large a limit is lowered, not refused.
  const std::vector<NegotiationCase> cases = {
      {"smallest_acceptable", {1, 0, "a", 1024}, 1024},
      {"limit_above_the_maximum_is_capped", {1, 0, "a", 2'097'152}, kMaxFrameBytes},
      {"limit_at_the_maximum", {1, 0, "a", kMaxFrameBytes}, kMaxFrameBytes},
      {"minor_plays_no_part", {1, 7, "a", 4096}, 4096},
      {"instance_id_of_128_bytes", {1, 0, std::string(128, 'i'), 4096}, 4096},
      {"limit_below_1024", {1, 0, "a", 1023}, std::nullopt},
      {"major_zero", {0, 0, "a", 4096}, std::nullopt},
      {"major_two", {2, 0, "a", 4096}, std::nullopt},
      {"empty_instance_id", {1, 0, "", 4096}, std::nullopt},
      {"instance_id_of_129_bytes", {1, 0, std::string(129, 'i'), 4096}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Hello::negotiate(c.peer);
    if (c.limit) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(*result, *c.limit);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), FrameError::HelloRejected);
    }
  }
}

}  // namespace
}  // namespace wyr_protocol

/*
 * Tests the answer cache with a clock that moves only when told, so lifetimes can be checked to
 * the second. The first test follows one answer to its expiry and removal; the second fills a
 * cache of two places and watches which answer gives way.
 */
#include "dns/answer_cache.hpp"

#include <gtest/gtest.h>

namespace tessel_network::dns {
namespace {

using namespace std::chrono_literals;
using V4 = std::vector<asio::ip::address_v4>;

V4 addresses(const char* text) {
  return {asio::ip::make_address_v4(text)};
}

// Copies the addresses out of the found record variant; std::get would throw if an IPv4 entry held
// another type.
std::optional<V4> found_v4(AnswerCache& cache, const char* name) {
  auto found = cache.find(RecordKind::ipv4, name);
  if (!found) return std::nullopt;
  return std::get<V4>(*found);
}

TEST(AnswerCache, KeepsAnAnswerForItsLifetimeUnderAnySpellingOfItsName) {
  quorvel::rt::ManualClock clock;
  AnswerCache cache(clock, 8);
  cache.store(RecordKind::ipv4, "Relay.Quorvel.Test.", addresses("10.0.0.1"), 30s);
  EXPECT_EQ(found_v4(cache, "relay.quorvel.test"), addresses("10.0.0.1"));
  EXPECT_EQ(cache.find(RecordKind::ipv6, "relay.quorvel.test"), std::nullopt)
      << "each record type is an answer of its own";
  clock.advance(29s);
  EXPECT_EQ(found_v4(cache, "RELAY.quorvel.test."), addresses("10.0.0.1"));
  // Exactly 30 s after the store the answer is already gone: the end of the lifetime is exclusive.
  clock.advance(1s);
  EXPECT_EQ(found_v4(cache, "relay.quorvel.test"), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);

  cache.store(RecordKind::ipv4, "zero.quorvel.test", addresses("10.0.0.2"), 0s);
  EXPECT_EQ(cache.size(), 0u) << "a TTL of 0 keeps nothing";
  cache.store(RecordKind::ipv4, "relay.quorvel.test", addresses("10.0.0.3"), 30s);
  cache.clear();
  EXPECT_EQ(found_v4(cache, "relay.quorvel.test"), std::nullopt);
}

TEST(AnswerCache, AFullCacheDropsExpiredAnswersFirstThenTheOneClosestToItsEnd) {
  quorvel::rt::ManualClock clock;
  AnswerCache cache(clock, 2);
  cache.store(RecordKind::ipv4, "a.test", addresses("10.0.0.1"), 10s);
  cache.store(RecordKind::ipv4, "b.test", addresses("10.0.0.2"), 100s);
  // Nothing has expired yet, so "a.test" goes, with 10 s left against 100 s.
  cache.store(RecordKind::ipv4, "c.test", addresses("10.0.0.3"), 50s);
  EXPECT_EQ(found_v4(cache, "a.test"), std::nullopt);
  EXPECT_TRUE(found_v4(cache, "b.test"));
  EXPECT_TRUE(found_v4(cache, "c.test"));

  // Replacing an answer takes no room.
  cache.store(RecordKind::ipv4, "c.test", addresses("10.0.0.4"), 5s);
  EXPECT_EQ(found_v4(cache, "c.test"), addresses("10.0.0.4"));
  EXPECT_TRUE(found_v4(cache, "b.test"));

  // Now "c.test", stored again for 5 s, has run out. "b.test" still has 94 s and must stay, though
  // it ends before "d.test".
  clock.advance(6s);
  cache.store(RecordKind::ipv4, "d.test", addresses("10.0.0.5"), 200s);
  EXPECT_TRUE(found_v4(cache, "b.test")) << "the expired answer made room";
  EXPECT_TRUE(found_v4(cache, "d.test"));
}

}  // namespace
}  // namespace tessel_network::dns

/*
 * Checks the limits the relay puts on its clients: queued bytes, rate, notices per key, and access
 * keys. The limits are given their times as arguments counted from kStart, so the tests step
 * through seconds or minutes without sleeping and hit interval edges exactly.
 */
#include <gtest/gtest.h>

#include "access_keys.hpp"
#include "bounds.hpp"
#include "unit_values.hpp"

namespace quorvel::relay_server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using testing::key_of;
using testing::kStart;

// The limit itself is allowed: 60 + 40 fills it to 100, and one more byte is refused. Popping the
// 60 leaves 40, so 50 more fit and make 90.
TEST(RelaySendQueue, AFrameThatWouldPassTheLimitIsDroppedAndCounted) {
  SendQueue queue(100);
  EXPECT_TRUE(queue.push(relay::Bytes(60, 1), kStart));
  EXPECT_TRUE(queue.push(relay::Bytes(40, 2), kStart));
  EXPECT_FALSE(queue.push(relay::Bytes(1, 3), kStart));
  EXPECT_EQ(queue.bytes(), 100u);
  EXPECT_EQ(queue.dropped(), 1u);
  EXPECT_EQ(queue.pop(), relay::Bytes(60, 1));  // oldest first
  EXPECT_TRUE(queue.push(relay::Bytes(50, 4), kStart));
  EXPECT_EQ(queue.bytes(), 90u);
}

TEST(RelaySendQueue, FullnessLastsUntilTheQueueDrainsToHalf) {
  SendQueue queue(100);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.push(relay::Bytes(25, 0), kStart));
  // A queue filled exactly to its limit does not count as full; the clock starts with the first
  // drop, at second 1 below.
  EXPECT_EQ(queue.full_for(kStart + seconds(9)), TimePoint::duration::zero());
  EXPECT_FALSE(queue.push(relay::Bytes(25, 0), kStart + seconds(1)));
  EXPECT_EQ(queue.full_for(kStart + seconds(6)), seconds(5));
  // A later drop does not restart the clock.
  EXPECT_FALSE(queue.push(relay::Bytes(25, 0), kStart + seconds(4)));
  EXPECT_EQ(queue.full_for(kStart + seconds(6)), seconds(5));
  queue.pop();  // 75 bytes left: still full
  EXPECT_EQ(queue.full_for(kStart + seconds(6)), seconds(5));
  queue.pop();  // 50 bytes: half the limit
  EXPECT_EQ(queue.full_for(kStart + seconds(6)), TimePoint::duration::zero());
}

TEST(RelayTokenBucket, ItStartsFullAndRefillsAtItsRate) {
  TokenBucket bucket(1000, 500, kStart);
  EXPECT_TRUE(bucket.take(500, kStart));
  EXPECT_FALSE(bucket.take(1, kStart));
  EXPECT_FALSE(bucket.take(101, kStart + milliseconds(100)));  // 100 tokens back
  EXPECT_TRUE(bucket.take(100, kStart + milliseconds(100)));
  // Never more than the burst, however long it rested.
  EXPECT_FALSE(bucket.take(501, kStart + seconds(60)));
  EXPECT_TRUE(bucket.take(500, kStart + seconds(60)));
  // A refused take takes nothing.
  EXPECT_FALSE(bucket.take(400, kStart + seconds(60) + milliseconds(300)));
  EXPECT_TRUE(bucket.take(300, kStart + seconds(60) + milliseconds(300)));
}

// The limit remembers two keys for one second each. At 1005 ms key 1 was renewed at 1000 and key 2
// is fresh until 1010, so key 3 finds no room; at 2005 both have expired.
TEST(RelayPeerGoneLimit, OncePerKeyPerInterval) {
  PeerGoneLimit limit(seconds(1), 2);
  EXPECT_TRUE(limit.allow(key_of(1), kStart));
  EXPECT_FALSE(limit.allow(key_of(1), kStart + milliseconds(999)));
  EXPECT_TRUE(limit.allow(key_of(2), kStart + milliseconds(10)));
  EXPECT_TRUE(limit.allow(key_of(1), kStart + seconds(1)));
  // Full with two fresh keys: a third waits until one of them is forgotten.
  EXPECT_FALSE(limit.allow(key_of(3), kStart + milliseconds(1005)));
  EXPECT_TRUE(limit.allow(key_of(3), kStart + milliseconds(2005)));
}

TEST(RelayAccessKeys, KeysAreLinesAndOnlyAWholeKeyAdmits) {
  // The carriage return belongs to the line end and blank lines are skipped, but a trailing space
  // is part of its key, which leaves three keys.
  const auto keys = AccessKeys::parse("first key\r\n\n  \nsecond\n\xC3\xA9t\xC3\xA9 \n");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 3u);
  struct Case {
    const char* name;
    std::optional<std::string_view> token;
    bool admitted;
  };
  const Case cases[] = {
      {"a key with a space", "first key", true},
      {"a key after blank lines", "second", true},
      {"a key ending in a space", "\xC3\xA9t\xC3\xA9 ", true},
      {"no token", std::nullopt, false},
      {"an empty token", "", false},
      {"a prefix", "secon", false},
      {"a longer token", "second2", false},
      {"the carriage return kept", "first key\r", false},
      {"another case", "Second", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keys->admits(c.token), c.admitted) << c.name;
  // Without any configured keys a client needs no token. Text that holds no key is therefore an
  // error, not an empty set that would let everyone in.
  EXPECT_TRUE(AccessKeys().admits(std::nullopt));
  EXPECT_FALSE(AccessKeys::parse("\n \n\r\n"));
}

}  // namespace
}  // namespace quorvel::relay_server

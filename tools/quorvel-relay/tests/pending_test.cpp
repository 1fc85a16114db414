#include <gtest/gtest.h>

#include <vector>

#include "pending.hpp"

namespace quorvel::relay_server {
namespace {

asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

TEST(RelayPendingConnections, EachSourceHoldsItsShareAndThePoolItsTotal) {
  PendingConnections pending(2, 5);
  std::vector<PendingConnections::Slot> held;
  for (const char* address : {"192.0.2.1", "192.0.2.1"}) held.push_back(pending.take(ip(address)));
  EXPECT_FALSE(pending.take(ip("192.0.2.1"))) << "a third from one address";
  EXPECT_FALSE(pending.take(ip("::ffff:192.0.2.1"))) << "the same address mapped into IPv6";
  // IPv6 sources count by their /64.
  held.push_back(pending.take(ip("2001:db8:0:1::1")));
  held.push_back(pending.take(ip("2001:db8:0:1:ffff::2")));
  EXPECT_FALSE(pending.take(ip("2001:db8:0:1::3"))) << "a third from one /64";
  held.push_back(pending.take(ip("2001:db8:0:2::1")));
  for (const auto& slot : held) EXPECT_TRUE(slot);
  EXPECT_EQ(pending.size(), 5u);
  EXPECT_FALSE(pending.take(ip("198.51.100.7"))) << "past the pool's total";

  // A slot given back, by release or by its end, makes room for its source again.
  held[0].release();
  EXPECT_TRUE(pending.take(ip("192.0.2.1")));  // and ends at once
  held.erase(held.begin() + 2);
  EXPECT_EQ(pending.size(), 3u);
  EXPECT_TRUE(pending.take(ip("2001:db8:0:1::3")));
}

}  // namespace
}  // namespace quorvel::relay_server

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pending.hpp"

namespace quorvel::relay_server {
namespace {

asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

TEST(RelayPendingConnections, EachHostAndEachNetworkHoldsItsShare) {
  PendingConnections pending({.per_host = 2, .per_network = 3, .total = 100});
  std::vector<PendingConnections::Slot> held;
  for (const char* address : {"192.0.2.1", "192.0.2.1"}) held.push_back(pending.take(ip(address)));
  EXPECT_FALSE(pending.take(ip("192.0.2.1"))) << "a third from one address";
  EXPECT_FALSE(pending.take(ip("::ffff:192.0.2.1"))) << "the same address mapped into IPv6";
  EXPECT_TRUE(pending.take(ip("192.0.2.2"))) << "a neighbour is another network";
  // IPv6 hosts count by their /64, networks by their /56.
  held.push_back(pending.take(ip("2001:db8:0:1::1")));
  held.push_back(pending.take(ip("2001:db8:0:1:ffff::2")));
  EXPECT_FALSE(pending.take(ip("2001:db8:0:1::3"))) << "a third from one /64";
  held.push_back(pending.take(ip("2001:db8:0:2::1")));
  EXPECT_FALSE(pending.take(ip("2001:db8:0:ff::1"))) << "a fourth from one /56";
  held.push_back(pending.take(ip("2001:db8:0:100::1")));
  for (const auto& slot : held) EXPECT_TRUE(slot);
  EXPECT_EQ(pending.size(), 6u);

  // A slot given back, by release or by its end, makes room for its source again.
  held[0].release();
  EXPECT_TRUE(pending.take(ip("192.0.2.1")));  // and ends at once
  held.erase(held.begin() + 2);
  EXPECT_EQ(pending.size(), 4u);
  EXPECT_TRUE(pending.take(ip("2001:db8:0:1::3")));
}

// A full pool ends the oldest pending connection of the network holding the most, and the
// newcomer takes its room, whoever fills the pool.
TEST(RelayPendingConnections, AFullPoolMakesRoomFromTheNetworkThatHoldsTheMost) {
  PendingConnections pending({.per_host = 3, .per_network = 3, .total = 5});
  std::vector<std::string> ended;
  std::vector<PendingConnections::Slot> held;
  const auto take = [&](const char* address, std::string name) {
    auto slot = pending.take(ip(address));
    slot.on_ended_for_room([&ended, name] { ended.push_back(name); });
    held.push_back(std::move(slot));
    return static_cast<bool>(held.back());
  };
  ASSERT_TRUE(take("198.51.100.1", "small"));
  ASSERT_TRUE(take("2001:db8:0:1::1", "big 1"));
  ASSERT_TRUE(take("2001:db8:0:2::1", "big 2"));  // another /64 of the same /56
  ASSERT_TRUE(take("2001:db8:0:3::1", "big 3"));
  ASSERT_TRUE(take("192.0.2.1", "other"));
  EXPECT_TRUE(ended.empty());

  EXPECT_TRUE(take("203.0.113.9", "newcomer"));
  EXPECT_EQ(ended, std::vector<std::string>{"big 1"});
  EXPECT_EQ(pending.size(), 5u);
  EXPECT_TRUE(take("203.0.113.10", "newcomer 2"));
  EXPECT_EQ(ended, (std::vector<std::string>{"big 1", "big 2"}));
  EXPECT_EQ(pending.ended_for_room(), 2u);

  // Between networks that hold as many, the oldest connection goes first; the slot of an
  // ended connection gives nothing back a second time.
  held[1].release();
  EXPECT_EQ(pending.size(), 5u);
  EXPECT_TRUE(take("203.0.113.11", "newcomer 3"));
  EXPECT_EQ(ended, (std::vector<std::string>{"big 1", "big 2", "small"}));
}

TEST(RelayPendingConnections, ASlotWhoseRoomWentBeforeItsHolderSaidHowToEndItEndsItAtOnce) {
  PendingConnections pending({.per_host = 1, .per_network = 1, .total = 1});
  auto early = pending.take(ip("192.0.2.1"));
  auto later = pending.take(ip("192.0.2.2"));
  ASSERT_TRUE(early && later);
  bool ended = false;
  early.on_ended_for_room([&] { ended = true; });
  EXPECT_TRUE(ended);
  EXPECT_EQ(pending.size(), 1u);
}

}  // namespace
}  // namespace quorvel::relay_server

// The record-building rules of the interface walk.
#include <gtest/gtest.h>

#include "ostrel/walk.hpp"

namespace {

using namespace ostrel::os::unix::interface;
using ostrel::interface::types::InterfaceType;
using Kind = InterfaceType::Kind;

// Makes an entry with link data and no address. The fixed index 3, shared with v4_entry, lets
// entries of the same name merge into one record.
WalkEntry link_entry(std::string name, std::uint32_t flags, Kind kind, std::uint32_t mtu,
                     MacAddr mac) {
  WalkEntry entry;
  entry.name = std::move(name);
  entry.index = 3;
  entry.flags = flags;
  entry.type = InterfaceType{kind};
  entry.mtu = mtu;
  entry.mac = mac;
  return entry;
}

// Sets no type, MTU or MAC, so a record started by such an entry has none of them from it.
WalkEntry v4_entry(std::string name, const char* ip, std::uint8_t prefix,
                   std::uint32_t flags = 0x1) {
  WalkEntry entry;
  entry.name = std::move(name);
  entry.index = 3;
  entry.flags = flags;
  entry.address = Ipv4Net{asio::ip::make_address_v4(ip), prefix};
  return entry;
}

TEST(InterfaceWalk, TheFirstEntryOfANameGivesFlagsTypeAndMtu) {
  std::vector<Interface> list;
  add_entry(list, link_entry("eth0", 0x1 | 0x40, Kind::Ethernet, 1500, {2, 0, 0, 0, 0, 1}));
  add_entry(list, v4_entry("eth0", "192.0.2.5", 24, 0x1));
  add_entry(list, v4_entry("eth0", "192.0.2.5", 24));
  add_entry(list, v4_entry("eth0", "192.0.2.5", 16));
  // Differs from the stored record in flags, type, MTU and MAC, and only the MAC may get through.
  auto later_link = link_entry("eth0", 0, Kind::Loopback, 9000, {2, 0, 0, 0, 0, 2});
  add_entry(list, later_link);
  ASSERT_EQ(list.size(), 1u);
  const auto& record = list[0];
  EXPECT_EQ(record.flags, 0x41u);
  EXPECT_EQ(record.link_state, LinkState::UpRunning);
  EXPECT_EQ(record.if_type.kind, Kind::Ethernet);
  EXPECT_EQ(record.mtu, 1500u);
  EXPECT_EQ(record.mac_addr, (MacAddr{2, 0, 0, 0, 0, 2})) << "a later MAC replaces the stored one";
  ASSERT_EQ(record.ipv4_addrs.size(), 2u) << "same address and prefix once, another prefix again";
  EXPECT_EQ(record.ipv4_addrs[1].prefix, 16);
}

TEST(InterfaceWalk, AnAddressEntryFirstLeavesTheTypeUnknownAndIpv6ListsParallel) {
  std::vector<Interface> list;
  add_entry(list, v4_entry("eth0:1", "198.51.100.1", 24, 0x1));
  WalkEntry v6;
  // No index is set, so this entry joins the record of index 3 through the rule that index 0
  // matches any.
  v6.name = "eth0:1";
  v6.address = Ipv6Entry{{asio::ip::make_address_v6("2001:db8::1"), 64}, 0, {.tentative = true}};
  add_entry(list, v6);
  // The repeat must be dropped from all three IPv6 lists at once; a push to only one would break
  // their pairing by position.
  add_entry(list, v6);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].if_type.kind, Kind::Unknown);
  EXPECT_EQ(list[0].link_state, LinkState::UpNotRunning);
  EXPECT_EQ(list[0].ipv6_addrs.size(), 1u);
  EXPECT_EQ(list[0].ipv6_scope_ids.size(), 1u);
  ASSERT_EQ(list[0].ipv6_addr_flags.size(), 1u);
  EXPECT_TRUE(list[0].ipv6_addr_flags[0].tentative);
}

TEST(InterfaceWalk, ScopeIdsAndContiguousMasks) {
  EXPECT_EQ(recorded_scope_id(asio::ip::make_address_v6("fe80::1"), 0, 7), 7u);
  // A scope given by the socket address beats the interface index. The index fills in only for
  // link-local addresses, so the global one below keeps 0.
  EXPECT_EQ(recorded_scope_id(asio::ip::make_address_v6("fe80::1"), 5, 7), 5u);
  EXPECT_EQ(recorded_scope_id(asio::ip::make_address_v6("2001:db8::1"), 0, 7), 0u);
  // Here the hole lies between bytes: the run ends at the second byte, and the 255 after it rules
  // the mask out.
  const std::uint8_t holes[] = {255, 0, 255, 0};
  const std::uint8_t partial[] = {255, 0xf0, 0, 0};
  // Here it lies within a byte: 0xe8 is 11101000, three leading ones, and the shift by three
  // leaves 0x40, which is not zero.
  const std::uint8_t ragged[] = {255, 0xe8, 0, 0};
  EXPECT_FALSE(contiguous_prefix(holes, 4));
  EXPECT_EQ(contiguous_prefix(partial, 4), 12);
  EXPECT_FALSE(contiguous_prefix(ragged, 4));
}

}  // namespace

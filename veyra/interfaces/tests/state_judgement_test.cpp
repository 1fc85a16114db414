// Local addresses, the interface conversion and the major-change judgement.
#include <gtest/gtest.h>

#include "veyra/interfaces/state.hpp"

namespace {

using namespace veyra::interfaces;
namespace rec = ostrel::interface::interface;

// The IPv6 addresses, scope ids and flags are filled in step, one entry per address, because
// to_interface pairs the three lists by position. A test that needs another prefix or lists of
// unequal length edits the returned record.
rec::Interface record(std::string name, std::uint32_t flags, std::vector<std::string> v4,
                      std::vector<std::string> v6 = {}) {
  rec::Interface out;
  out.name = std::move(name);
  out.index = 2;
  out.flags = flags;
  for (const auto& text : v4) out.ipv4_addrs.push_back({asio::ip::make_address_v4(text), 24});
  for (const auto& text : v6) {
    out.ipv6_addrs.push_back({asio::ip::make_address_v6(text), 64});
    out.ipv6_scope_ids.push_back(0);
    out.ipv6_addr_flags.push_back({});
  }
  return out;
}

std::vector<std::string> texts(const std::vector<asio::ip::address>& list) {
  std::vector<std::string> out;
  for (const auto& address : list) out.push_back(address.to_string());
  return out;
}

// The IFF_UP and IFF_LOOPBACK bits; a record with flags 0 is down and gives no addresses.
constexpr std::uint32_t kUp = 0x1, kLoopback = 0x8;

TEST(LocalAddresses, RegularLoopbackAndTheFallbacks) {
  struct Case {
    const char* name;
    std::vector<rec::Interface> list;
    std::vector<std::string> regular, loopback;
  };
  const Case cases[] = {
      {"link-local IPv4 alone is regular",
       {record("en0", kUp, {"169.254.10.20"})},
       {"169.254.10.20"},
       {}},
      {"unique-local dropped beside a regular address",
       {record("en0", kUp, {"10.0.0.5"}), record("en1", kUp, {}, {"fd00::1"})},
       {"10.0.0.5"},
       {}},
      {"both fallbacks together",
       {record("en0", kUp, {"169.254.1.1"}, {"fd12::1"})},
       {"169.254.1.1", "fd12::1"},
       {}},
      {"link-local IPv6 on loopback is loopback; on en0 nowhere",
       {record("lo0", kUp | kLoopback, {"127.0.0.1"}, {"fe80::1", "::1"}),
        record("en0", kUp, {}, {"fe80::1"})},
       {},
       {"127.0.0.1", "::1", "fe80::1"}},
      {"mapped IPv4 is IPv4",
       {record("en0", kUp, {}, {"::ffff:192.168.1.4", "2001:db8::9"})},
       {"192.168.1.4", "2001:db8::9"},
       {}},
      {"down interfaces give nothing", {record("en0", 0, {"10.0.0.1"})}, {}, {}},
      {"sorted, IPv4 first, duplicates kept",
       {record("en1", kUp, {"10.0.0.9"}, {"2001:db8::1"}),
        record("en0", kUp, {"10.0.0.2", "10.0.0.9"})},
       {"10.0.0.2", "10.0.0.9", "10.0.0.9", "2001:db8::1"},
       {}},
  };
  for (const auto& c : cases) {
    const auto addresses = ostrel_impl::local_addresses(c.list);
    EXPECT_EQ(texts(addresses.regular), c.regular) << c.name;
    EXPECT_EQ(texts(addresses.loopback), c.loopback) << c.name;
  }
}

TEST(ToInterface, SortsEachFamilyStablyAndPairsTheShortestIpv6Lists) {
  auto input =
      record("en0", kUp, {"10.0.0.9", "10.0.0.2"}, {"2001:db8::2", "2001:db8::1", "2001:db8::3"});
  input.ipv4_addrs.push_back({asio::ip::make_address_v4("10.0.0.2"), 16});
  // Three addresses now face two scope ids. Pairing ends with the shortest list, so the third
  // address, 2001:db8::3, is dropped and five entries remain: three IPv4 and two IPv6.
  input.ipv6_scope_ids.pop_back();
  const auto out = ostrel_impl::to_interface(input);
  std::vector<std::string> printed;
  for (const auto& net : out.addrs) printed.push_back(debug_string(net).substr(0, 22));
  ASSERT_EQ(out.addrs.size(), 5u);
  EXPECT_EQ(std::get<InterfaceNet::V4>(out.addrs[0].value).net.prefix, 24)
      << "stable: the /24 came first";
  EXPECT_EQ(std::get<InterfaceNet::V4>(out.addrs[1].value).net.prefix, 16);
  EXPECT_EQ(std::get<InterfaceNet::V6>(out.addrs[3].value).net.addr.to_string(), "2001:db8::1");
  EXPECT_EQ(std::get<InterfaceNet::V6>(out.addrs[4].value).net.addr.to_string(), "2001:db8::2");
}

// The fixed index and flags keep two interfaces of one name alike except for what a test changes
// on purpose.
Interface iface(std::string name, std::vector<InterfaceNet> addrs = {}) {
  Interface out;
  out.name = std::move(name);
  out.index = 4;
  out.flags = kUp;
  out.addrs = std::move(addrs);
  return out;
}

InterfaceNet v4(const char* text, std::uint8_t prefix = 24) {
  return {InterfaceNet::V4{{asio::ip::make_address_v4(text), prefix}}};
}
InterfaceNet v6(const char* text, std::uint32_t scope = 0, Ipv6AddrFlags flags = {}) {
  return {InterfaceNet::V6{{asio::ip::make_address_v6(text), 64}, scope, flags}};
}

// Interfaces are keyed by name, so a second one of the same name replaces the first. have_v4 is
// set whatever the addresses are and local_addresses is not filled in, so states built here differ
// only in their interfaces until a test edits them.
State with(std::vector<Interface> interfaces) {
  State state;
  state.have_v4 = true;
  for (auto& interface : interfaces) state.interfaces[interface.name] = interface;
  return state;
}

// Only digits at the very end are stripped, and the rest must match an excluded name as a whole:
// llw12 becomes llw and is excluded, while awdl0x keeps its 0 and ipsec3a4 becomes ipsec3a, so
// both stay interesting. 42 strips to the empty name, which is interesting too.
TEST(InterestingInterface, AllButLlwAwdlAndIpsecOnceTheirTrailingDigitsAreGone) {
  const std::pair<const char*, bool> cases[] = {
      {"en0", true},   {"awdl0", false}, {"llw12", false}, {"ipsec3", false},
      {"awdl", false}, {"awdl0x", true}, {"xawdl0", true}, {"ipsec3a4", true},
      {"utun4", true}, {"", true},       {"42", true},
  };
  for (const auto& [name, interesting] : cases) {
    EXPECT_EQ(is_interesting_interface(name), interesting) << '"' << name << '"';
  }
}

TEST(MajorChange, WhatCountsBothWays) {
  const auto base = with({iface("en0", {v4("192.168.1.5")}), iface("awdl0")});
  struct Case {
    const char* name;
    State other;
    bool major;
  };
  auto flipped = base;
  flipped.have_v6 = true;
  auto routed = base;
  routed.default_route_interface = "en0";
  auto suspended = base;
  // Two fields change at once here, to show that neither the resume time nor the local addresses
  // weigh in the judgement.
  suspended.last_unsuspend = quorvel::rt::Clock::time_point{} + std::chrono::seconds(3);
  suspended.local_addresses.regular.push_back(asio::ip::make_address("10.1.1.1"));
  auto flags_changed = base;
  // 0x40 is IFF_RUNNING. The addresses stay the same, so the flags alone must make this change
  // major.
  flags_changed.interfaces["en0"].flags |= 0x40;
  const Case cases[] = {
      {"same addresses in the same order",
       with({iface("en0", {v4("192.168.1.5")}), iface("awdl0")}), false},
      {"en0 gains an address",
       with({iface("en0", {v4("192.168.1.5"), v4("192.168.1.7")}), iface("awdl0")}), true},
      {"the same address with another prefix",
       with({iface("en0", {v4("192.168.1.5", 16)}), iface("awdl0")}), true},
      {"only awdl0's addresses",
       with({iface("en0", {v4("192.168.1.5")}), iface("awdl0", {v6("fe80::1")})}), false},
      {"awdl0 vanishes", with({iface("en0", {v4("192.168.1.5")})}), false},
      {"a multicast or link-local entry of en0",
       with({iface("en0", {v4("192.168.1.5"), v4("224.0.0.251"), v6("fe80::9"), v6("ff02::1"),
                           v4("169.254.3.3")}),
             iface("awdl0")}),
       false},
      {"utun4 appears", with({iface("en0", {v4("192.168.1.5")}), iface("awdl0"), iface("utun4")}),
       true},
      {"IPv6 flags of a global address",
       with({iface("en0", {v4("192.168.1.5"), v6("2001:db8::1", 0, {.deprecated = true})}),
             iface("awdl0")}),
       true},
      {"have_v6 differs", flipped, true},
      {"default route interface differs", routed, true},
      {"only last_unsuspend and local addresses", suspended, false},
      {"flags differ", flags_changed, true},
  };
  for (const auto& c : cases) {
    // Both orders are tried because a walk over one state's interfaces would miss one found only
    // in the other: utun4 appears in one order and vanishes in the other, and both are major.
    EXPECT_EQ(State::is_major_change(c.other, base), c.major) << c.name;
    EXPECT_EQ(State::is_major_change(base, c.other), c.major) << c.name << " (other order)";
  }
  EXPECT_NE(suspended, base) << "unequal, so published, though not major";
}

// Interface equality leaves addresses out, so State equality has to take them in by another way;
// the next test pins down which address changes it notices.
TEST(StateEquality, InterfacesCompareWithoutTheirAddresses) {
  EXPECT_EQ(iface("en0", {v4("10.0.0.1")}), iface("en0", {v4("10.0.0.2")}));
  auto other_mac = iface("en0");
  other_mac.mac_addr = MacAddr{1, 2, 3, 4, 5, 6};
  EXPECT_NE(with({other_mac}), with({iface("en0")}));
  EXPECT_NE(debug_string(with({other_mac})).find("mac_addr: Some(01:02:03:04:05:06)"),
            std::string::npos);
}

// Addresses count only through the list direct_addresses gives. A new scope id, prefix length or
// temporary flag leaves that list as it was, so the states stay equal; a tentative or DAD-failed
// address drops out of it and fd00::1 joins it, so those states differ.
TEST(StateEquality, AnAddressChangeCountsWhereItChangesTheDirectAddresses) {
  const State base = with({iface("en0", {v6("2001:db8::1", 0)})});
  auto prefix = v6("2001:db8::1", 0);
  std::get<InterfaceNet::V6>(prefix.value).net.prefix = 48;
  struct Case {
    const char* name;
    State other;
    bool equal;
  };
  const Case cases[] = {
      {"another scope id", with({iface("en0", {v6("2001:db8::1", 3)})}), true},
      {"another prefix length", with({iface("en0", {prefix})}), true},
      {"temporary", with({iface("en0", {v6("2001:db8::1", 0, {.temporary = true})})}), true},
      {"tentative", with({iface("en0", {v6("2001:db8::1", 0, {.tentative = true})})}), false},
      {"DAD failed", with({iface("en0", {v6("2001:db8::1", 0, {.duplicated = true})})}), false},
      {"a unique-local address beside it",
       with({iface("en0", {v6("2001:db8::1", 0), v6("fd00::1", 0)})}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.other == base, c.equal) << c.name;
}

TEST(DirectAddresses, ReachableOnesFirstUnusableOnesLeftOut) {
  // IFF_RUNNING, which Linux clears on a link without carrier. An interface that is up but lacks
  // it, such as eth1 below, ranks last instead of being left out.
  constexpr std::uint32_t kRunning = 0x40;
  auto link = [](const char* name, std::uint32_t flags, Backing backing,
                 std::vector<InterfaceNet> addrs) {
    Interface out = iface(name, std::move(addrs));
    out.flags = flags;
    out.backing = backing;
    return out;
  };
  const Interface bridge = link("br0", kUp | kRunning, Backing::software, {v4("172.17.0.1")});
  const Interface carrierless = link("eth1", kUp, Backing::hardware, {v4("10.0.0.9")});
  const Interface wifi = link("wlan0", kUp | kRunning, Backing::hardware, {v4("192.168.2.3")});
  const Interface lan =
      link("eth0", kUp | kRunning, Backing::hardware, {v4("192.168.1.5"), v6("2001:db8::5")});
  struct Case {
    const char* name;
    std::vector<Interface> interfaces;
    std::optional<std::string> default_route;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"default route, then hardware, then software, then no carrier",
       {bridge, carrierless, wifi, lan},
       "eth0",
       {"192.168.1.5", "2001:db8::5", "192.168.2.3", "172.17.0.1", "10.0.0.9"}},
      {"without a default route",
       {bridge, lan},
       std::nullopt,
       {"192.168.1.5", "2001:db8::5", "172.17.0.1"}},
      {"down and loopback interfaces, loopback and link-local addresses",
       {link("eth2", 0x40, Backing::hardware, {v4("10.9.9.9")}),
        link("lo", kUp | 0x8 | kRunning, Backing::software, {v4("127.0.0.1"), v6("::1")}),
        link("eth0", kUp | kRunning, Backing::hardware, {v6("fe80::1"), v6("2001:db8::5")})},
       "eth0",
       {"2001:db8::5"}},
      {"tentative and DAD-failed addresses",
       {link("eth0", kUp | kRunning, Backing::hardware,
             {v4("192.168.1.5"), v6("2001:db8::1", 0, {.tentative = true}),
              v6("2001:db8::2", 0, {.duplicated = true})})},
       "eth0",
       {"192.168.1.5"}},
      {"a deprecated address beside a preferred one",
       {link("eth0", kUp | kRunning, Backing::hardware,
             {v6("2001:db8::1", 0, {.deprecated = true}), v6("2001:db8::2")})},
       "eth0",
       {"2001:db8::2"}},
      {"a deprecated address as the last IPv6 one",
       {link("eth0", kUp | kRunning, Backing::hardware,
             {v4("192.168.1.5"), v6("2001:db8::1", 0, {.deprecated = true})})},
       "eth0",
       {"192.168.1.5", "2001:db8::1"}},
  };
  for (const auto& c : cases) {
    State state = with(c.interfaces);
    state.default_route_interface = c.default_route;
    EXPECT_EQ(texts(direct_addresses(state)), c.addresses) << c.name;
  }
}

}  // namespace

// The snapshot on this system's real sources, in a network namespace of each test's own
// (the test runs under ostrel/testing/run-in-netns).
#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ostrel/interface.hpp"
#include "ostrel/testing/netns.hpp"
#include "ostrel/testing/utf8_cases.hpp"
#include "quorvel/sys/testing.hpp"
#include "veyra/interfaces/state.hpp"

namespace {

using namespace veyra::interfaces;
class StateInNamespace : public ostrel::testing::NetnsTest {};
class InterfacesInNamespace : public ostrel::testing::NetnsTest {};
using Kind = ostrel::interface::types::Kind;

using ostrel::testing::kKernelSettles;
using ostrel::testing::NetnsTest;
using ostrel::testing::sh;
using quorvel::sys::testing::eventually;

// The result points into `list` and is good only while that list lives; it is null when no record
// has the name. The first match wins, so tests whose decoded names can coincide search by index
// instead.
const ostrel::interface::interface::Interface* find(
    const std::vector<ostrel::interface::interface::Interface>& list, const std::string& name) {
  for (const auto& record : list) {
    if (record.name == name) return &record;
  }
  return nullptr;
}

void veth_pair() {
  sh("ip link add vethA type veth peer name vethB");
  sh("ip link set vethA address 02:00:00:00:00:0a && ip link set vethB address 02:00:00:00:00:0b");
  sh("ip addr add 192.0.2.10/24 dev vethA && ip addr add 198.51.100.10/24 dev vethB");
  sh("ip link set vethA up && ip link set vethB up && ip link set lo up");
}

TEST_F(StateInNamespace, AFreshNamespaceHasOnlyADownLoopback) {
  const State state = State::build();
  ASSERT_EQ(state.interfaces.size(), 1u);
  const Interface& lo = state.interfaces.at("lo");
  EXPECT_EQ(lo.flags & 0x1, 0u);
  EXPECT_TRUE(lo.addrs.empty());
  EXPECT_FALSE(state.have_v4);
  EXPECT_FALSE(state.have_v6);
  EXPECT_FALSE(state.default_route_interface);
  EXPECT_TRUE(state.local_addresses.loopback.empty());
  EXPECT_TRUE(state.local_addresses.regular.empty());
}

TEST_F(StateInNamespace, AddressesAndTheMainTablesDefaultRoute) {
  veth_pair();
  // A policy table's default, added first, comes before the main table's in the dump.
  sh("ip route add default via 198.51.100.1 dev vethB table 7");
  sh("ip route add default via 192.0.2.1 dev vethA");
  const State state = State::build();
  EXPECT_EQ(state.default_route_interface, "vethA");
  EXPECT_TRUE(state.have_v4);
  std::vector<std::string> regular, loopback;
  for (const auto& address : state.local_addresses.regular) regular.push_back(address.to_string());
  for (const auto& address : state.local_addresses.loopback)
    loopback.push_back(address.to_string());
  // Once up, the veth ends normally get fe80:: addresses as well; the exact comparison checks that
  // those stay out of the regular list.
  EXPECT_EQ(regular, (std::vector<std::string>{"192.0.2.10", "198.51.100.10"}));
  EXPECT_EQ(loopback, (std::vector<std::string>{"127.0.0.1", "::1"}));
  const Interface& a = state.interfaces.at("vethA");
  EXPECT_EQ(a.mac_addr, (MacAddr{2, 0, 0, 0, 0, 0x0a}));
  ASSERT_FALSE(a.addrs.empty());
  EXPECT_EQ(debug_string(a.addrs[0]), "V4(192.0.2.10/24)");

  // This leaves the default in table 7 in place, so a reader that ignored a route's table would
  // now report vethB.
  sh("ip route del default via 192.0.2.1 dev vethA");
  EXPECT_FALSE(State::build().default_route_interface) << "table 7 alone is not the default";
}

// `route` is what follows "ip route add", unless it starts with -6: then it is the whole command
// after "ip", verb included.
struct DefaultRouteCase {
  const char* name;
  const char* route;
  const char* interface;
};

TEST_F(StateInNamespace, MultipathAndGatewayLessDefaultsNameTheirInterface) {
  veth_pair();
  const DefaultRouteCase cases[] = {
      {"multipath: its first nexthop",
       "default nexthop via 198.51.100.1 dev vethB nexthop via 192.0.2.1 dev vethA", "vethB"},
      {"multipath the other way round",
       "default nexthop via 192.0.2.1 dev vethA nexthop via 198.51.100.1 dev vethB", "vethA"},
      {"no gateway (as a PPP or VPN link has): its device", "default dev vethB", "vethB"},
      {"IPv6 without gateway", "-6 route add default dev vethA", "vethA"},
  };
  for (const auto& c : cases) {
    const std::string route = c.route;
    if (route.starts_with("-6"))
      sh("ip " + route);
    else
      sh("ip route add " + route);
    EXPECT_EQ(State::build().default_route_interface, std::optional<std::string>(c.interface))
        << c.name;
    // A leftover default could make the next add fail or be reported in its place. `exact` removes
    // just the default prefix and keeps the connected routes, through which the next case's
    // gateways are reached.
    sh("ip route flush table main exact 0.0.0.0/0 && ip -6 route flush table main exact ::/0");
  }
}

TEST_F(InterfacesInNamespace, TypesSpeedsAliasGatewaysAndNameServers) {
  veth_pair();
  sh("ip link add br0 type bridge && ip link set br0 up");
  sh("ip link set vethA alias uplink && ip link set vethA mtu 1400");
  sh("ip route add default via 192.0.2.1 dev vethA");
  sh("ip -6 route add default via fe80::1 dev vethA");
  // A neighbour entry added by hand is permanent, so the gateway's MAC is known although no host
  // answers at 192.0.2.1. The IPv4 and IPv6 entries differ in their last byte, which shows later
  // which of them supplied the MAC.
  sh("ip neigh add 192.0.2.1 lladdr 02:00:00:00:01:01 dev vethA");
  sh("ip -6 neigh add fe80::1 lladdr 02:00:00:00:01:02 dev vethA");
  const auto folder =
      std::filesystem::temp_directory_path() / ("netns-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The temporary stream closes at the end of this statement, so the file is written out before
  // get_interfaces reads it.
  std::ofstream(folder / "resolv.conf")
      << "search example.org\nnameserver 2001:db8::53\nnameserver 192.0.2.53\n";
  ostrel::interface::Roots roots;
  roots.resolv_conf = (folder / "resolv.conf").string();

  const auto list = ostrel::interface::get_interfaces(roots);
  // The folder goes before the assertions, since a failing ASSERT returns at once and would leave
  // it behind.
  std::filesystem::remove_all(folder);
  const auto* a = find(list, "vethA");
  const auto* lo = find(list, "lo");
  const auto* bridge = find(list, "br0");
  ASSERT_TRUE(a && lo && bridge);
  EXPECT_EQ(a->if_type.kind, Kind::Ethernet);
  EXPECT_EQ(lo->if_type.kind, Kind::Loopback);
  EXPECT_EQ(bridge->if_type.kind, Kind::Bridge);
  EXPECT_EQ(a->display_name, "uplink");
  EXPECT_EQ(a->mtu, 1400u);
  // The veth driver reports a nominal 10,000 Mb/s, here in bits per second. The bridge has no
  // ports and no speed, which shows as an absent value, not as zero.
  EXPECT_EQ(a->tx_speed_bps, 10'000'000'000u);
  EXPECT_EQ(a->rx_speed_bps, a->tx_speed_bps);
  EXPECT_FALSE(bridge->tx_speed_bps);
  ASSERT_TRUE(a->gateway);
  EXPECT_EQ(a->gateway->ipv4_addrs, (std::vector{asio::ip::make_address_v4("192.0.2.1")}));
  EXPECT_EQ(a->gateway->ipv6_addrs, (std::vector{asio::ip::make_address_v6("fe80::1")}));
  EXPECT_EQ(a->gateway->mac_addr, (MacAddr{2, 0, 0, 0, 1, 1})) << "the IPv4 neighbour's MAC";
  EXPECT_FALSE(find(list, "vethB")->gateway);
  EXPECT_TRUE(a->is_default);
  // Name servers go to the default interface in the file's order, hence the IPv6 one first; lo
  // gets none.
  ASSERT_EQ(a->dns_servers.size(), 2u);
  EXPECT_EQ(a->dns_servers[0].to_string(), "2001:db8::53");
  EXPECT_FALSE(lo->is_default);
  EXPECT_TRUE(lo->dns_servers.empty());
}

TEST_F(InterfacesInNamespace, ALinkWithADeviceInSysfsIsBackedByHardware) {
  veth_pair();
  const auto list = ostrel::interface::get_interfaces();
  for (const char* name : {"vethA", "lo"}) {
    ASSERT_TRUE(find(list, name)) << name;
    EXPECT_EQ(find(list, name)->backing, Backing::software) << name;
  }
  // A sysfs of our own in which vethA has a device, as a network card has.
  const auto sys =
      std::filesystem::temp_directory_path() / ("netns-sys-" + std::to_string(::getpid()));
  // The three outcomes come from what this tree holds: a directory with `device` for vethA, one
  // without it for vethB, and none for lo. The links themselves still come from the kernel.
  std::filesystem::create_directories(sys / "class/net/vethA/device");
  std::filesystem::create_directories(sys / "class/net/vethB");
  ostrel::interface::Roots roots;
  roots.sys = sys.string();
  const State state = State::build(roots);
  std::filesystem::remove_all(sys);
  EXPECT_EQ(state.interfaces.at("vethA").backing, Backing::hardware);
  EXPECT_EQ(state.interfaces.at("vethB").backing, Backing::software);
  EXPECT_EQ(state.interfaces.at("lo").backing, Backing::unknown) << "not in that sysfs";
}

TEST_F(InterfacesInNamespace, Ipv6FlagsProvokedForReal) {
  veth_pair();
  // One probe and a 50 ms interval let DAD on vethA end quickly. They are set before the address
  // is added, because that starts DAD.
  const std::string fast_dad =
      "echo 1 > /proc/sys/net/ipv6/conf/vethA/dad_transmits && "
      "echo 50 > /proc/sys/net/ipv6/neigh/vethA/retrans_time_ms";
  sh(fast_dad);
  // With nodad this copy is valid at once, so vethB can already defend the address when vethA
  // probes for it.
  sh("ip -6 addr add 2001:db8::5/64 dev vethB nodad");
  sh("ip -6 addr add 2001:db8::5/64 dev vethA");                        // DAD meets vethB's copy
  sh("ip -6 addr add 2001:db8::7/64 dev vethA preferred_lft 0 nodad");  // deprecated
  sh("ip link add vethC type veth peer name vethD");
  sh("ip -6 addr add 2001:db8:1::9/64 dev vethC");  // no carrier: stays tentative
  sh("ip link set vethC up");

  // Each call reads a new list, so polling sees the kernel's current flags, and returns a copy
  // because the list dies with the call. Addresses and flags are matched by position. No value
  // means that the link or address is absent, unlike flags that are all clear.
  auto flags_of = [](const std::string& name, const char* address) -> std::optional<Ipv6AddrFlags> {
    const auto list = ostrel::interface::get_interfaces();
    const auto* record = find(list, name);
    if (!record) return std::nullopt;
    for (std::size_t i = 0; i < record->ipv6_addrs.size(); ++i) {
      if (record->ipv6_addrs[i].addr == asio::ip::make_address_v6(address))
        return record->ipv6_addr_flags[i];
    }
    return std::nullopt;
  };
  // DAD fails some time after the command returns, so this flag is polled. The others are read
  // once: ::7 is deprecated from the start, and ::9 cannot finish DAD without carrier.
  EXPECT_TRUE(eventually(
      [&] {
        auto flags = flags_of("vethA", "2001:db8::5");
        return flags && flags->duplicated;
      },
      kKernelSettles))
      << "DAD failed against the peer's address";
  const auto deprecated = flags_of("vethA", "2001:db8::7");
  ASSERT_TRUE(deprecated);
  EXPECT_TRUE(deprecated->deprecated);
  EXPECT_FALSE(deprecated->duplicated);
  const auto tentative = flags_of("vethC", "2001:db8:1::9");
  ASSERT_TRUE(tentative);
  EXPECT_TRUE(tentative->tentative);
  EXPECT_FALSE(tentative->deprecated);
}

TEST_F(InterfacesInNamespace, NamesThatAreNotUtf8AreListedWithEachBadSequenceReplaced) {
  const auto& cases = ostrel::testing::utf8_cases();
  for (const auto& c : cases) sh("ip link add '" + c.bytes + "' type bridge");
  const auto list = ostrel::interface::get_interfaces();
  const State state = State::build();
  for (const auto& c : cases) {
    // The kernel knows the link by its raw bytes, not by the decoded name, so the index is what
    // ties it to its record. Zero means there is no such link.
    const auto index = ::if_nametoindex(c.bytes.c_str());
    ASSERT_NE(index, 0u) << c.name;
    auto record = std::ranges::find(list, index, &ostrel::interface::interface::Interface::index);
    ASSERT_NE(record, list.end()) << c.name;
    EXPECT_EQ(record->name, c.decoded) << c.name;
    EXPECT_EQ(state.interfaces.count(c.decoded), 1u) << c.name;
  }
}

TEST_F(InterfacesInNamespace, TwoNamesThatDecodeAlikeStayTwoRecords) {
  // Neither 0xff nor 0xfe can occur in UTF-8, so each becomes U+FFFD, encoded as ef bf bd, and
  // both names read the same.
  const std::string first = "a\xff", second = "a\xfe", decoded = "a\xef\xbf\xbd";
  sh("ip link add '" + first + "' type bridge && ip addr add 192.0.2.1/24 dev '" + first + "'");
  sh("ip link add '" + second + "' type bridge && ip addr add 198.51.100.1/24 dev '" + second +
     "'");
  const auto list = ostrel::interface::get_interfaces();
  for (const auto& [name, address] :
       {std::pair{first, "192.0.2.1"}, std::pair{second, "198.51.100.1"}}) {
    // Only the index tells the two links apart now. Records merged by name would show both
    // addresses in one of them, which the size check below catches.
    const auto index = ::if_nametoindex(name.c_str());
    auto record = std::ranges::find(list, index, &ostrel::interface::interface::Interface::index);
    ASSERT_NE(record, list.end()) << address;
    EXPECT_EQ(record->name, decoded);
    ASSERT_EQ(record->ipv4_addrs.size(), 1u) << "the other link's address was merged in";
    EXPECT_EQ(record->ipv4_addrs[0].addr.to_string(), address);
  }
}

}  // namespace

// This system's sources: /proc/net/if_inet6 text, resolv.conf, rtnetlink dumps.
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include "ostrel/gnu_linux.hpp"

namespace {

using namespace ostrel::os::gnu_linux;

TEST(IfInet6, FlagsByIndexAndAddress) {
  // The numeric columns are hexadecimal, so index 0a is looked up as 10 below. In the flags column
  // a2 is 0x80 + 0x20 + 0x02, permanent and deprecated with 0x02 setting no field, and c8 is 0x80
  // + 0x40 + 0x08, permanent, tentative and duplicated.
  const auto table = parse_if_inet6(
      "20010db8000000000000000000000001 03 40 00 a2     veth0\n"
      "20010db8000000000000000000000002 03 40 00 c8     veth0\n"
      "20010db8000000000000000000000003 03 40 00 04     veth0\n"
      "garbage line\n"
      "fe800000000000000000000000000001 0a 40 20 80       lo\n");
  // The garbage line is passed over without ending the parse, so the entry after it is still
  // there.
  ASSERT_EQ(table.size(), 4u);
  auto flags = [&](std::uint32_t index, const char* address) {
    return table.at({index, asio::ip::make_address_v6(address)});
  };
  EXPECT_EQ(flags(3, "2001:db8::1"), (Ipv6AddrFlags{.deprecated = true, .permanent = true}));
  EXPECT_EQ(flags(3, "2001:db8::2"),
            (Ipv6AddrFlags{.tentative = true, .duplicated = true, .permanent = true}));
  EXPECT_EQ(flags(3, "2001:db8::3"), Ipv6AddrFlags{}) << "0x04 is optimistic, not duplicated";
  EXPECT_EQ(flags(10, "fe80::1"), Ipv6AddrFlags{.permanent = true});
}

TEST(ResolvConf, LiteralsFirstThenNames) {
  std::vector<std::string> asked;
  // Notes each name it is asked for, so a literal address sent here by mistake would show up in
  // asked. Only ns.example resolves.
  auto resolver = [&](const std::string& name) -> std::optional<asio::ip::address> {
    asked.push_back(name);
    if (name == "ns.example") return asio::ip::make_address("192.0.2.53");
    return std::nullopt;
  };
  // The result keeps the file's order: the address found for ns.example comes before the last
  // literal. A nameserver line without a value, a commented one and a name that does not resolve
  // add nothing.
  const auto servers = parse_resolv_conf(
      "  search example.org\n"
      "nameserver 192.168.1.1\n"
      "nameserver\n"
      "nameserver 2001:db8::1\n"
      "nameserver fe80::1%1 # comment\n"
      "nameserver ns.example\n"
      "nameserver not-resolvable\n"
      "# nameserver 9.9.9.9\n"
      "nameserver 10.0.0.1\n  ",
      resolver);
  std::vector<std::string> texts;
  std::vector<unsigned long> zones;
  // Works on copies. Asio puts the zone into the text of a scoped address, possibly as an
  // interface name that depends on the machine, so the zone is collected as a number and cleared
  // before the text is taken.
  for (auto server : servers) {
    if (server.is_v6()) {
      auto v6 = server.to_v6();
      zones.push_back(v6.scope_id());
      v6.scope_id(0);
      server = v6;
    }
    texts.push_back(server.to_string());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"192.168.1.1", "2001:db8::1", "fe80::1", "192.0.2.53",
                                             "10.0.0.1"}))
      << "an IPv6 server stays itself, not 2001:db8::1:53";
  EXPECT_EQ(zones, (std::vector<unsigned long>{0, 1})) << "the literal's zone is kept";
  EXPECT_EQ(asked, (std::vector<std::string>{"ns.example", "not-resolvable"}))
      << "literals never reach the resolver";
}

// Builds one RTM_NEWROUTE message: netlink header, rtmsg, then the attributes in the given order.
std::vector<std::uint8_t> route_message(
    std::uint8_t family, std::uint8_t table, std::uint8_t dst_len,
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> attrs,
    std::uint8_t type = RTN_UNICAST) {
  std::vector<std::uint8_t> out(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg)), 0);
  rtmsg header{};
  header.rtm_family = family;
  header.rtm_table = table;
  header.rtm_dst_len = dst_len;
  header.rtm_type = type;
  std::memcpy(out.data() + NLMSG_HDRLEN, &header, sizeof header);
  for (auto& [kind, value] : attrs) {
    // rta_len counts the attribute header and the value without padding, whereas the resize below
    // uses RTA_SPACE, which includes it, so that the next attribute starts aligned.
    rtattr attribute{static_cast<unsigned short>(RTA_LENGTH(value.size())), kind};
    const std::size_t at = out.size();
    out.resize(at + RTA_SPACE(value.size()), 0);
    std::memcpy(out.data() + at, &attribute, sizeof attribute);
    std::memcpy(out.data() + at + RTA_LENGTH(0), value.data(), value.size());
  }
  nlmsghdr nl{};
  // The total is known only after the last attribute, which is why the netlink header is written
  // at the end into space reserved at the start.
  nl.nlmsg_len = static_cast<std::uint32_t>(out.size());
  nl.nlmsg_type = RTM_NEWROUTE;
  std::memcpy(out.data(), &nl, sizeof nl);
  return out;
}

std::vector<std::uint8_t> u32(std::uint32_t value) {
  std::vector<std::uint8_t> out(4);
  std::memcpy(out.data(), &value, 4);
  return out;
}

TEST(RtnetlinkRoutes, OnlyTheMainTablesUnicastRoutes) {
  std::vector<std::uint8_t> dump;
  auto append = [&](std::vector<std::uint8_t> message) {
    dump.insert(dump.end(), message.begin(), message.end());
  };
  // The header names table 7, so this route is dropped although it has a gateway and a prefix of
  // 0.
  append(route_message(AF_INET, 7, 0, {{RTA_OIF, u32(9)}, {RTA_GATEWAY, {10, 7, 0, 1}}}));
  // The table stands only in the RTA_TABLE attribute here, so a check of the header alone would
  // not see that it is 100.
  append(route_message(AF_INET, RT_TABLE_UNSPEC, 0, {{RTA_TABLE, u32(100)}, {RTA_OIF, u32(9)}}));
  append(route_message(
      AF_INET, RT_TABLE_MAIN, 0,
      {{RTA_TABLE, u32(RT_TABLE_MAIN)}, {RTA_OIF, u32(4)}, {RTA_GATEWAY, {10, 0, 0, 1}}}));
  append(route_message(AF_INET, RT_TABLE_MAIN, 24, {{RTA_DST, {10, 0, 0, 0}}, {RTA_OIF, u32(4)}}));
  // In the main table, but not a unicast route, so it is dropped too.
  append(route_message(AF_INET, RT_TABLE_MAIN, 0, {{RTA_OIF, u32(5)}}, RTN_UNREACHABLE));
  const auto routes = routes_from_dump(dump);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].if_index, 4u);
  EXPECT_EQ(routes[0].prefix, 0);
  EXPECT_EQ(routes[0].gateway->to_string(), "10.0.0.1");
  // The Linux parser reports a gateway with the flag value from the darwin route code.
  EXPECT_TRUE(routes[0].flags & ostrel::os::darwin::route::kRtfGateway);
  EXPECT_EQ(routes[1].destination.to_string(), "10.0.0.0");
  EXPECT_FALSE(routes[1].gateway);
}

}  // namespace

// The macOS byte formats, on fixtures written from their offsets.
#include <gtest/gtest.h>

#include <cstring>

#include "ostrel/darwin.hpp"

namespace {

using namespace ostrel::os::darwin;
using Bytes = std::vector<std::uint8_t>;
using route::kRtfGateway;
using route::kRtfWasCloned;

// Builds an IPv4 socket address whose stated length may be wrong on purpose. The buffer has at
// least 16 bytes whatever length says, so the copy at offset 4 stays in bounds and a length of 15
// differs from a valid address only in its first byte.
Bytes sockaddr_in(std::uint8_t length, std::array<std::uint8_t, 4> ip) {
  Bytes out(std::max<std::size_t>(length, 16), 0);
  out[0] = length;
  out[1] = kAfInet;
  std::memcpy(out.data() + 4, ip.data(), 4);
  return out;
}

// Lays the address at offset 8 and the scope at offset 24, in host byte order. The family can be
// overridden to get a well-formed body under a family number that the parser must refuse.
Bytes sockaddr_in6(std::string_view text, std::uint32_t scope, std::uint8_t family = kAfInet6) {
  Bytes out(28, 0);
  out[0] = 28;
  out[1] = family;
  const auto bytes = asio::ip::make_address_v6(text).to_bytes();
  std::memcpy(out.data() + 8, bytes.data(), 16);
  std::memcpy(out.data() + 24, &scope, 4);
  return out;
}

// sockaddr_dl: length, family, index (16), type, name length, address length, selector length.
Bytes sockaddr_dl(std::uint8_t length, std::uint16_t index, std::string_view name, Bytes mac) {
  // The buffer grows past the stated length when name and MAC need it, so the copies below stay in
  // bounds. For "en0" and a six-byte MAC, the name takes bytes 8 to 10 and the MAC 11 to 16, 17
  // bytes in all, which a length of 20 covers.
  Bytes out(std::max<std::size_t>(length, 8 + name.size() + mac.size()), 0);
  out[0] = length;
  out[1] = kAfLink;
  std::memcpy(out.data() + 2, &index, 2);
  out[4] = 6;
  out[5] = static_cast<std::uint8_t>(name.size());
  out[6] = static_cast<std::uint8_t>(mac.size());
  std::memcpy(out.data() + 8, name.data(), name.size());
  std::memcpy(out.data() + 8 + name.size(), mac.data(), mac.size());
  return out;
}

// Each socket address is classified into a variant, where monostate means that it was refused. The
// cases change one property at a time: the family, the stated length or the size of the MAC.
TEST(DarwinSockaddr, ClassifiesByFamilyAndLength) {
  const Bytes mac = {0x02, 0, 0, 0, 0, 7};
  auto short_link = sockaddr_dl(20, 4, "en0", mac);
  // A length of 16 ends at byte 15 and so cuts off the MAC's last byte. The whole address is then
  // refused, not returned as a link without a MAC.
  short_link[0] = 16;  // the address bytes 11..16 run past the stated length
  auto linux_family = sockaddr_in6("2001:db8::1", 0, 10);
  // Two bytes with a zero length still classify as IPv6 below, so a zero length byte is no reason
  // for refusal when the family is known.
  Bytes zero_length_v6 = {0, kAfInet6};

  auto v4 = classify_sockaddr(sockaddr_in(16, {192, 0, 2, 1}));
  ASSERT_TRUE(std::holds_alternative<Inet4Sockaddr>(v4));
  EXPECT_EQ(std::get<Inet4Sockaddr>(v4).addr.to_string(), "192.0.2.1");
  // The buffer holds 16 bytes here too; the stated length of 15 alone causes the refusal.
  EXPECT_TRUE(
      std::holds_alternative<std::monostate>(classify_sockaddr(sockaddr_in(15, {1, 2, 3, 4}))));

  auto v6 = classify_sockaddr(sockaddr_in6("fe80::1", 9));
  ASSERT_TRUE(std::holds_alternative<Inet6Sockaddr>(v6));
  EXPECT_EQ(std::get<Inet6Sockaddr>(v6).scope_id, 9u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(classify_sockaddr(linux_family)))
      << "family 10 is not IPv6 in these formats";
  EXPECT_TRUE(std::holds_alternative<Inet6Sockaddr>(classify_sockaddr(zero_length_v6)));

  auto link = classify_sockaddr(sockaddr_dl(20, 4, "en0", mac));
  ASSERT_TRUE(std::holds_alternative<LinkSockaddr>(link));
  EXPECT_EQ(*std::get<LinkSockaddr>(link).mac, (MacAddr{0x02, 0, 0, 0, 0, 7}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(classify_sockaddr(short_link)));
  // A link address whose MAC has three bytes instead of six is refused as a whole.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      classify_sockaddr(sockaddr_dl(20, 4, "en0", {1, 2, 3}))));
  // The structure counts as at most 128 bytes: a MAC past that is not read.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      classify_sockaddr(sockaddr_dl(200, 4, std::string(125, 'x'), mac))));
}

// A mask may be stored shorter than a full socket address, and the prefix then counts only the
// address bytes that its length covers. nullopt is kept for a mask with a hole; an empty mask, a
// zero length byte or another family gives 0.
TEST(DarwinSockaddr, NetmaskPrefixes) {
  struct Case {
    const char* name;
    Bytes mask;
    std::uint8_t family;
    std::optional<std::uint8_t> prefix;
  };
  // Cuts the buffer to the stated length, undoing the padding of sockaddr_in. With four bytes of
  // 255 the prefix shows how many were read: length 6 leaves offsets 4 and 5, hence 16, and length
  // 4 leaves none, hence 0.
  auto truncated = [](std::uint8_t length, std::array<std::uint8_t, 4> ip) {
    auto out = sockaddr_in(length, ip);
    out.resize(length);
    return out;
  };
  // Eight 0xff bytes from offset 8 onwards give the expected 64.
  auto v6_mask = sockaddr_in6("ffff:ffff:ffff:ffff::", 0);
  const Case cases[] = {
      {"length 5", truncated(5, {255, 255, 255, 255}), kAfInet, 8},
      {"length 6", truncated(6, {255, 255, 255, 255}), kAfInet, 16},
      {"length 7", truncated(7, {255, 255, 255, 255}), kAfInet, 24},
      {"length 4 is zero", truncated(4, {255, 255, 255, 255}), kAfInet, 0},
      {"full /24", sockaddr_in(16, {255, 255, 255, 0}), kAfInet, 24},
      {"not contiguous", sockaddr_in(16, {255, 0, 255, 0}), kAfInet, std::nullopt},
      {"no mask", {}, kAfInet, 0},
      {"zero length byte", Bytes{0, kAfInet}, kAfInet, 0},
      {"other family", sockaddr_in(16, {255, 255, 0, 0}), kAfInet6, 0},
      {"ipv6 /64", v6_mask, kAfInet6, 64},
  };
  for (const auto& c : cases) EXPECT_EQ(netmask_prefix(c.mask, c.family), c.prefix) << c.name;
}

TEST(DarwinMedia, RatesByGroupAndSubtype) {
  constexpr std::uint64_t mb = 1'000'000, gb = 1'000'000'000;
  struct Case {
    std::uint32_t group, subtype;
    std::optional<std::uint64_t> rate;
  };
  // A subtype has a meaning only within its group: 31 has no rate in group 0, is 2.5 Gb/s in group
  // 1 and 100 Gb/s in group 2. An empty rate means that the pair is not known.
  const Case cases[] = {
      {0, 3, 10 * mb},    {0, 10, 100 * mb},  {0, 11, gb},    {0, 17, mb},
      {0, 22, 2500 * mb}, {0, 30, 20 * gb},   {0, 0, {}},     {0, 2, {}},
      {0, 31, {}},        {1, 0, 2500 * mb},  {1, 14, {}},    {1, 19, 56 * gb},
      {1, 20, 100 * mb},  {1, 31, 2500 * mb}, {2, 0, 5 * gb}, {2, 31, 100 * gb},
      {3, 7, 200 * gb},   {3, 21, 400 * gb},  {3, 22, {}},    {4, 3, {}},
  };
  for (const auto& c : cases) {
    // Bits outside the subtype mask (the media type, options) do not matter.
    const std::uint32_t word = (c.group << 16) | c.subtype | 0x20 | 0x00100000;
    EXPECT_EQ(media::rate_bps(word), c.rate) << "group " << c.group << " subtype " << c.subtype;
  }
  // Autoselect needs both group and subtype to be zero: subtype 11 alone or group 1 alone is
  // enough to make it false, while the other bits have no say.
  EXPECT_TRUE(media::is_autoselect(0x20 | 0x00100000));
  EXPECT_FALSE(media::is_autoselect(0x20 | 11));
  EXPECT_FALSE(media::is_autoselect(0x20 | (1 << 16)));
}

TEST(DarwinTypes, CodesNamesAndMetadataRefinement) {
  using ostrel::interface::types::Kind;
  EXPECT_EQ(types::from_type_code(6).kind, Kind::Ethernet);
  EXPECT_EQ(types::from_type_code(71).kind, Kind::Wireless80211);
  EXPECT_EQ(types::from_type_code(150).kind, Kind::Type150);
  // The code is carried inside the value, so the number is not lost when the result is an "other"
  // type.
  EXPECT_EQ(types::from_type_code(209), InterfaceType::other(209));
  EXPECT_EQ(types::interface_type_by_name("utun3")->kind, Kind::Tunnel);
  EXPECT_EQ(types::interface_type_by_name("awdl0")->kind, Kind::PeerToPeerWireless);
  EXPECT_EQ(types::interface_type_by_name("bridge100")->kind, Kind::Bridge);
  // Names without a telling prefix give no type at all, which differs from a type of
  // Kind::Unknown.
  EXPECT_FALSE(types::interface_type_by_name("en0"));
  EXPECT_FALSE(types::interface_type_by_name("gi"));
  EXPECT_EQ(types::from_functional_type(3)->kind, Kind::Wireless80211);
  EXPECT_FALSE(types::from_functional_type(9));

  struct Case {
    Kind current;
    const char* metadata;
    Kind result;
  };
  // Metadata may sharpen a kind but not freely replace it. Ethernet gives way to AirPort, Bridge
  // and WWAN but not to PPP or Modem; Unknown and Other accept a recognised name; Tunnel stays a
  // tunnel even when the metadata says Ethernet. A name that is not recognised, such as
  // "Firewire", changes nothing.
  const Case cases[] = {
      {Kind::Ethernet, "PPP", Kind::Ethernet},          {Kind::Ethernet, "Modem", Kind::Ethernet},
      {Kind::Ethernet, "AirPort", Kind::Wireless80211}, {Kind::Ethernet, "Bridge", Kind::Bridge},
      {Kind::Ethernet, "WWAN", Kind::Cellular},         {Kind::Unknown, "PPP", Kind::Ppp},
      {Kind::Other, "Ethernet", Kind::Ethernet},        {Kind::Unknown, "Firewire", Kind::Unknown},
      {Kind::Tunnel, "Ethernet", Kind::Tunnel},
  };
  for (const auto& c : cases) {
    // The metadata text is first turned into a type by from_sc_type_name, and only that type is
    // weighed against the current one.
    EXPECT_EQ(types::refine_by_metadata({c.current}, types::from_sc_type_name(c.metadata)).kind,
              c.result)
        << kind_name(c.current) << " + " << c.metadata;
  }
}

TEST(DarwinIpv6Flags, FromTheIoctlWord) {
  // Each of the four bits sets one field, and the fifth field stays false.
  const auto flags = ipv6_flags(0x10 | 0x80 | 0x02 | 0x04);
  EXPECT_EQ(flags, (ostrel::interface::interface::Ipv6AddrFlags{true, true, true, true, false}));
  // These three bits correspond to no field, so the result must equal a default value.
  EXPECT_EQ(ipv6_flags(0x01 | 0x08 | 0x20), ostrel::interface::interface::Ipv6AddrFlags{});
}

// rt_msghdr: length 0, version 2, type 3, index 4, flags 8, addrs 12, errno 24; 92 bytes.
Bytes route_message(std::uint16_t index, std::uint32_t flags,
                    std::vector<std::pair<int, Bytes>> addresses, std::uint8_t version = 5,
                    std::int32_t error = 0) {
  // The header is laid down zeroed first and the addresses are appended after it; the address bits
  // and the total length can be filled in only once all of them are in place.
  Bytes out(92, 0);
  out[2] = version;
  out[3] = 4;  // RTM_GET
  std::memcpy(out.data() + 4, &index, 2);
  std::memcpy(out.data() + 8, &flags, 4);
  std::uint32_t bits = 0;
  // The bits record which slots are present but not where they lie, so callers must list the
  // addresses in ascending slot order, the order in which a reader takes them.
  for (auto& [slot, sa] : addresses) {
    bits |= 1u << slot;
    // Each address is padded with zeros to a multiple of four: 5 bytes become 8, while 16 and 20
    // stay as they are. The next address starts right after the padding.
    sa.resize((sa.size() + 3) & ~std::size_t{3}, 0);
    out.insert(out.end(), sa.begin(), sa.end());
  }
  std::memcpy(out.data() + 12, &bits, 4);
  std::memcpy(out.data() + 24, &error, 4);
  // The length covers header and addresses together, 92 + 3 * 16 = 140 for a message with three
  // 16-byte addresses. A reader steps to the next message by it.
  const auto length = static_cast<std::uint16_t>(out.size());
  std::memcpy(out.data(), &length, 2);
  return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Follows one dump all the way: routes are parsed, neighbours are parsed from separate messages,
// and gateway_map joins the two into one device per interface index.
TEST(DarwinRouteDump, DefaultGatewaysWithTheirNeighboursMacs) {
  const auto zero4 = sockaddr_in(16, {0, 0, 0, 0});
  const auto gw4 = sockaddr_in(16, {192, 168, 1, 1});
  // fe80:4::1: the kernel's embedded scope in bytes 2 and 3 is cleared for the gateway.
  const auto gw6 = sockaddr_in6("fe80:4::1", 0);
  const auto zero6 = sockaddr_in6("::", 0);
  // A zero-length mask occupies 4 bytes, but every address read needs 16 within the message.
  const auto mask0 = Bytes(16, 0);
  // Of the six messages the first, second, fifth and sixth survive, and they become results 0 to 3
  // in that order.
  const auto dump = concat({
      route_message(4, kRtfGateway, {{0, zero4}, {1, gw4}, {2, mask0}}),
      route_message(4, kRtfGateway, {{0, zero6}, {1, gw6}, {2, mask0}}),
      route_message(5, kRtfGateway | kRtfWasCloned,
                    {{0, zero4}, {1, sockaddr_in(16, {10, 0, 0, 1})}, {2, mask0}}),
      route_message(6, kRtfGateway, {{0, zero4}, {1, sockaddr_in(16, {10, 9, 0, 1})}, {2, mask0}},
                    4),
      route_message(4, 0,
                    {{0, sockaddr_in(16, {192, 168, 1, 0})},
                     {2, Bytes{8, kAfInet, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}),
      route_message(4, kRtfGateway, {{0, sockaddr_in(16, {10, 1, 0, 0})}, {1, gw4}}),
  });
  auto routes = route::parse_route_dump(dump);
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 4u) << "the cloned and the version-4 messages are skipped";
  EXPECT_EQ((*routes)[1].gateway->to_string(), "fe80::1");
  // This mask states a length of 8, so its address bytes are 255, 255, 255, 0 at offsets 4 to 7;
  // the rest is padding.
  EXPECT_EQ((*routes)[2].prefix, 24);
  EXPECT_EQ((*routes)[3].prefix, 32) << "no netmask: a host route";

  // Neighbour messages: the addresses are scanned whatever the address bits say.
  auto neighbor = [](Bytes ip, Bytes link) {
    // The header's index is 0, so the index expected below can come only from the two socket
    // addresses.
    return route_message(0, 0x400, {{0, std::move(ip)}, {1, std::move(link)}});
  };
  const auto v4 =
      route::parse_neighbor_dump(neighbor(gw4, sockaddr_dl(20, 4, "en0", {0xaa, 0, 0, 0, 0, 4})));
  // The link address carries index 0 here, while the IPv6 address carries scope 4.
  const auto v6 = route::parse_neighbor_dump(
      neighbor(sockaddr_in6("fe80::1", 4), sockaddr_dl(20, 0, "en0", {0xbb, 0, 0, 0, 0, 6})));
  ASSERT_TRUE(v4 && v6);
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ((*v6)[0].if_index, 4u) << "the scope id stands in for a zero link index";

  // All four routes belong to interface 4, hence the single device. The IPv4 gateway occurs in two
  // of them, yet it is listed once.
  const auto map = route::gateway_map(*routes, *v4, *v6);
  ASSERT_EQ(map.size(), 1u);
  const auto& device = map.at(4);
  EXPECT_EQ(device.ipv4_addrs.size(), 1u);
  EXPECT_EQ(device.ipv6_addrs.size(), 1u);
  EXPECT_EQ(device.mac_addr, (MacAddr{0xaa, 0, 0, 0, 0, 4})) << "the IPv4 neighbour's MAC wins";
  // Without IPv4 neighbours the MAC comes from the IPv6 one. Without any neighbours the device
  // stays in the map with an all-zero MAC.
  EXPECT_EQ(route::gateway_map(*routes, {}, *v6).at(4).mac_addr, (MacAddr{0xbb, 0, 0, 0, 0, 6}));
  EXPECT_EQ(route::gateway_map(*routes, {}, {}).at(4).mac_addr, MacAddr{});
}

TEST(DarwinRouteDump, ErrnoFailsTheDumpAndAZeroLengthEndsIt) {
  const auto good = route_message(4, kRtfGateway, {{0, sockaddr_in(16, {0, 0, 0, 0})}});
  const auto failed = route_message(4, 0, {}, 5, 3);
  // The good message before the failed one does not save the dump: the errno is returned in place
  // of the routes.
  EXPECT_EQ(route::parse_route_dump(concat({good, failed})).error(), 3);
  // The 92 zero bytes state a length of 0, which gives no way to step further. Parsing stops there
  // without an error, so the last message is not counted.
  auto ended = concat({good, Bytes(92, 0), good});
  EXPECT_EQ(route::parse_route_dump(ended)->size(), 1u);
  // A gateway socket address cut short by the message's end skips the message.
  auto cut = route_message(4, kRtfGateway,
                           {{0, sockaddr_in(16, {0, 0, 0, 0})}, {1, Bytes{16, kAfInet, 0, 0}}});
  // The gateway states 16 bytes but only 4 are left in the message. The dump as a whole still
  // succeeds, with an empty list.
  EXPECT_TRUE(route::parse_route_dump(cut)->empty());
}

}  // namespace

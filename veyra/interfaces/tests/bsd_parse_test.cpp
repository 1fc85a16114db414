// Routing-socket messages as macOS writes them, on fixtures written from their offsets.
#include <gtest/gtest.h>

#include <cstring>

#include "ostrel/testing/utf8_cases.hpp"
#include "veyra/interfaces/bsd.hpp"

namespace {

using namespace veyra::interfaces::bsd;
using Bytes = std::vector<std::uint8_t>;

// Writes in the machine's own byte order and does not grow the buffer, so both bytes must already
// exist.
void put16(Bytes& out, std::size_t at, std::uint16_t value) {
  std::memcpy(out.data() + at, &value, 2);
}
void put32(Bytes& out, std::size_t at, std::uint32_t value) {
  std::memcpy(out.data() + at, &value, 4);
}

// An IPv4 socket address: length, family, two port bytes left zero, then the address at offset 4
// and zero padding up to 16.
Bytes sa_in(std::array<std::uint8_t, 4> ip) {
  Bytes out(16, 0);
  out[0] = 16;
  out[1] = kAfInet;
  std::memcpy(out.data() + 4, ip.data(), 4);
  return out;
}

// The address sits at offset 8 and the zone at 24. Passing another family keeps the same bytes but
// sends them down the parser's kernel form path.
Bytes sa_in6(const char* text, std::uint32_t zone, std::uint8_t family = kAfInet6) {
  Bytes out(28, 0);
  out[0] = 28;
  out[1] = family;
  const auto bytes = asio::ip::make_address_v6(text).to_bytes();
  std::memcpy(out.data() + 8, bytes.data(), 16);
  put32(out, 24, zone);
  return out;
}

// The name length byte is given separately from the name so that a test can make them disagree, as
// with 255.
Bytes sa_dl(std::uint16_t index, Bytes name, std::uint8_t name_length_byte,
            Bytes mac = {2, 0, 0, 0, 0, 1}) {
  Bytes out(8, 0);
  out[1] = kAfLink;
  put16(out, 2, index);
  out[5] = name_length_byte;
  out[6] = static_cast<std::uint8_t>(mac.size());
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), mac.begin(), mac.end());
  // The length byte is set before padding, so it holds the unpadded size: en0 with a 6-byte
  // address gives 8 + 3 + 6 = 17, in a buffer of 20.
  out[0] = static_cast<std::uint8_t>(out.size());
  out.resize((out.size() + 3) & ~std::size_t{3}, 0);
  return out;
}

Bytes sa_dl(std::uint16_t index, std::string_view name) {
  return sa_dl(index, Bytes(name.begin(), name.end()), static_cast<std::uint8_t>(name.size()));
}

// Builds a header of body_offset zero bytes and appends the addresses. They must come in ascending
// order of their bits, because the parser assigns them to slots in that order.
Bytes message(std::uint8_t type, std::size_t body_offset, std::size_t bits_at, std::uint32_t bits,
              std::vector<Bytes> addrs, std::uint8_t version = 5) {
  Bytes out(body_offset, 0);
  out[2] = version;
  out[3] = type;
  put32(out, bits_at, bits);
  for (const auto& addr : addrs) out.insert(out.end(), addr.begin(), addr.end());
  // Written last, since the length covers the header and all the addresses.
  put16(out, 0, static_cast<std::uint16_t>(out.size()));
  return out;
}

// rt_msghdr: index at 4, flags at 8, address bits at 12, addresses from 92.
Bytes route(std::uint8_t type, std::uint32_t bits, std::vector<Bytes> addrs,
            std::uint16_t index = 4, std::uint32_t flags = kRtfGateway) {
  auto out = message(type, 92, 12, bits, std::move(addrs));
  put16(out, 4, index);
  put32(out, 8, flags);
  return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Bytes kDstAddr = sa_in({10, 0, 0, 0});

// Each case breaks one rule and checks the error text, which also shows which check fires.
TEST(ParseRib, ErrorsByCase) {
  struct Case {
    const char* name;
    int rib_type;
    Bytes bytes;
    std::string message;
  };
  auto zero_length = route(kRtmAdd, 1, {kDstAddr});
  put16(zero_length, 0, 0);
  auto too_long = route(kRtmAdd, 1, {kDstAddr});
  // Claims one byte more than the buffer holds.
  put16(too_long, 0, static_cast<std::uint16_t>(too_long.size() + 1));
  // 40 bytes in total, while the table puts this type's body at 112.
  auto short_body = message(kRtmIfInfo, 40, 4, 0x10, {});
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte.
  Bytes bad_name = {0xc3, 0x28, 'x'};
  const Case cases[] = {
      {"rib type 4", 4, route(kRtmAdd, 1, {kDstAddr}), "invalid rib type 4"},
      {"rib type 5", 5, {}, "invalid rib type 5"},
      {"zero length", 1, zero_length, "invalid message"},
      {"length past the buffer", 1, too_long, "message too short"},
      {"route address bits with bit 31 set", 1, route(kRtmAdd, 0x80000001u, {kDstAddr}),
       "invalid message"},
      {"message shorter than its body offset", 1, short_body, "message too short"},
      {"interface message without its link address", 1,
       message(kRtmIfInfo, 112, 4, 0x10, {Bytes(4, 0)}), "invalid address"},
      {"link name not UTF-8", 1, message(kRtmIfInfo, 112, 4, 0x10, {sa_dl(3, bad_name, 3)}),
       "invalid address"},
      {"IPv4 address cut short", 1, route(kRtmAdd, 1, {Bytes{16, kAfInet, 0, 0, 10, 0, 0, 0}}),
       "invalid address"},
      {"IPv6 address cut short", 1, route(kRtmAdd, 1, {[] {
                                            auto a = sa_in6("::1", 0);
                                            // Leaves 20 of the 28 bytes, which fails the size
                                            // check before the address is read.
                                            a.resize(20);
                                            return a;
                                          }()}),
       "invalid address"},
      {"rounded length past the message", 1, route(kRtmAdd, 1, {[] {
                                                     auto a = sa_in({1, 2, 3, 4});
                                                     // All 16 bytes are present, so the address itself is
                                                     // read; stepping over the claimed 20 bytes is what
                                                     // fails.
                                                     a[0] = 20;
                                                     return a;
                                                   }()}),
       "message too short"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rib(c.rib_type, c.bytes);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().to_string(), c.message) << c.name;
  }
  // The rib type is checked before the buffer, so even an empty buffer gives this error.
  EXPECT_EQ(parse_rib(4, {}).error().rib_type, 4);
  EXPECT_EQ(parse_rib(5, {}).error().kind, RouteError::Kind::InvalidRibType);
}

TEST(ParseRib, SkipsOtherVersionsUnknownTypesAndInterfaceMessagesWithoutTheirLinkBit) {
  // Of the five messages only the first and last are kept. The skipped ones lie between them,
  // which shows that the reader lands on the right next message after a skip.
  const auto buffer = concat({
      route(kRtmAdd, 1, {kDstAddr}, 4), message(kRtmAdd, 92, 12, 1, {kDstAddr}, 4),  // version 4
      route(9, 1, {kDstAddr}),                                                       // RTM_OLDADD
      message(kRtmIfInfo, 112, 4, 0, {}),                                            // no RTA_IFP
      route(kRtmDelete, 1, {kDstAddr}, 5), Bytes{1, 2, 3, 4},  // four trailing bytes
  });
  auto parsed = parse_rib(kNetRtDump, buffer);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ(std::get<RouteMessage>((*parsed)[0]).index, 4u);
  EXPECT_EQ(std::get<RouteMessage>((*parsed)[1]).type, kRtmDelete);
  // Four bytes or fewer never enter the loop, so their content does not matter and the result is
  // empty, not an error.
  EXPECT_TRUE(parse_rib(kNetRtDump, Bytes{9, 9, 9, 9})->empty());
  EXPECT_TRUE(parse_rib(kNetRtDump, {})->empty());
}

// The address message carries a link address in the middle. Its length byte of 17 must be rounded
// to 20 for the reader to find the interface address behind it.
TEST(ParseRib, InterfaceAndAddressMessages) {
  const auto buffer = concat({
      message(kRtmIfInfo, 112, 4, 0x10, {sa_dl(7, "en0")}),
      message(kRtmIfInfo, 112, 4, 0x10, {sa_dl(8, Bytes{'x', 'y'}, 255)}),
      message(kRtmNewAddr, 20, 4, (1u << kNetmask) | (1u << kIfp) | (1u << kIfa),
              {sa_in({255, 255, 255, 0}), sa_dl(7, "en0"), sa_in({192, 168, 1, 7})}),
  });
  auto parsed = parse_rib(kNetRtDump, buffer);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  ASSERT_EQ(parsed->size(), 3u);
  const auto& info = std::get<InterfaceInfo>((*parsed)[0]);
  EXPECT_EQ(info.name, "en0");
  EXPECT_EQ(std::get<LinkAddr>(*info.addrs[kIfp]).addr, (Bytes{2, 0, 0, 0, 0, 1}));
  EXPECT_FALSE(std::get<InterfaceInfo>((*parsed)[1]).name) << "a name length of 255 means none";
  const auto& addr = std::get<InterfaceAddr>((*parsed)[2]);
  EXPECT_EQ(std::get<Inet4Addr>(*addr.addrs[kIfa]).ip.to_string(), "192.168.1.7");
  EXPECT_EQ(std::get<LinkAddr>(*addr.addrs[kIfp]).name, "en0");
  // The destination bit was clear, so that slot stays empty and the mask was not mistaken for it.
  EXPECT_FALSE(addr.addrs[kDst]);
}

TEST(ParseAddrs, ZonesLengthsAndKernelForms) {
  // fe80:4::1 with zone 0 carries its zone in bytes 2 and 3; fe80::1 keeps the stored one.
  auto addrs = parse_addrs(0x3, concat({sa_in6("fe80:4::1", 0), sa_in6("fe80::1", 9)}));
  ASSERT_TRUE(addrs);
  EXPECT_EQ(std::get<Inet6Addr>(*(*addrs)[0]),
            (Inet6Addr{asio::ip::make_address_v6("fe80::1"), 4}));
  EXPECT_EQ(std::get<Inet6Addr>(*(*addrs)[1]),
            (Inet6Addr{asio::ip::make_address_v6("fe80::1"), 9}));
  // Scope 2 multicast gives up its embedded zone just as link-local addresses do.
  auto multicast = parse_addrs(0x1, sa_in6("ff02:3::fb", 0));
  EXPECT_EQ(std::get<Inet6Addr>(*(*multicast)[0]),
            (Inet6Addr{asio::ip::make_address_v6("ff02::fb"), 3}));

  // A zero length byte occupies 4 bytes (kernel form: bytes 1 to 3, then a zero byte).
  auto zero = parse_addrs(0x5, concat({Bytes{0, 7, 8, 9}, sa_in({255, 0, 0, 0})}));
  // The mask in slot 2 is read correctly only if the zero length moved the reader by 4 bytes.
  ASSERT_TRUE(zero) << zero.error().to_string();
  EXPECT_EQ(std::get<Inet4Addr>(*(*zero)[0]).ip.to_string(), "7.8.9.0");
  EXPECT_EQ(std::get<Inet4Addr>(*(*zero)[2]).ip.to_string(), "255.0.0.0");

  // This system's AF_INET6 (10) is no IPv6 family there: read as the kernel form by length.
  auto linux_family = parse_addrs(0x1, sa_in6("2001:db8::5", 3, 10));
  EXPECT_EQ(std::get<Inet6Addr>(*(*linux_family)[0]),
            (Inet6Addr{asio::ip::make_address_v6("2001:db8::5"), 0}));
  // The kernel form keeps every byte: no zone is taken out of a link-local address there.
  auto kernel_link_local =
      parse_addrs(0x3, concat({sa_in6("fe80:4::1", 3, 0), sa_in6("ff02:3::fb", 0, 0)}));
  ASSERT_TRUE(kernel_link_local);
  // The stored zone of 3 is ignored on this path, so the result has zone 0.
  EXPECT_EQ(std::get<Inet6Addr>(*(*kernel_link_local)[0]),
            (Inet6Addr{asio::ip::make_address_v6("fe80:4::1"), 0}));
  EXPECT_EQ(std::get<Inet6Addr>(*(*kernel_link_local)[1]),
            (Inet6Addr{asio::ip::make_address_v6("ff02:3::fb"), 0}));
  // Eight bytes are both the length and all that is left, so the address is the last four of them.
  auto short_mask = parse_addrs(0x4, Bytes{8, 0, 0, 0, 255, 255, 255, 0});
  EXPECT_EQ(std::get<Inet4Addr>(*(*short_mask)[2]).ip.to_string(), "255.255.255.0");
  auto five = parse_addrs(0x4, Bytes{5, 0, 0, 0, 255, 0, 0, 0});
  EXPECT_EQ(std::get<Inet4Addr>(*(*five)[2]).ip.to_string(), "0.0.0.255")
      << "the last 4 bytes of its 5-byte span";

  // The broadcast slot is kept raw.
  auto brd = parse_addrs(1u << kBrd, Bytes{6, 99, 1, 2, 3, 4, 0, 0});
  // The copy keeps the length and family bytes and stops at 6, without the two padding bytes.
  EXPECT_EQ(std::get<DefaultAddr>(*(*brd)[kBrd]), (DefaultAddr{99, {6, 99, 1, 2, 3, 4}}));
  EXPECT_EQ(parse_addrs(1u << kBrd, Bytes{9, 99, 1, 2}).error().to_string(), "invalid address");
  // Fewer than 4 bytes left ends the addresses without error.
  auto partial = parse_addrs(0x3, concat({sa_in({1, 1, 1, 1}), Bytes{16, 2}}));
  // The second address has only two bytes left, so its slot stays empty although its bit is set.
  ASSERT_TRUE(partial);
  EXPECT_FALSE((*partial)[1]);
}

TEST(ParseLinkAddr, LengthsMustFit) {
  // Five bytes are fewer than the 8-byte fixed part.
  EXPECT_EQ(parse_link_addr(Bytes{8, kAfLink, 1, 0, 6}).error().to_string(), "invalid address");
  auto overlong = sa_dl(2, "en0");
  // 8 + 3 + 40 is 51, well past the 20 bytes of the buffer.
  overlong[6] = 40;
  EXPECT_FALSE(parse_link_addr(overlong));
  // With no address bytes the optional stays empty instead of holding an empty vector.
  auto no_address = parse_link_addr(sa_dl(2, Bytes{'l', 'o'}, 2, {}));
  ASSERT_TRUE(no_address);
  EXPECT_EQ(no_address->name, "lo");
  EXPECT_FALSE(no_address->addr);
  EXPECT_EQ(no_address->index, 2);
}

// Valid cases must be non-empty and shorter than 255 bytes: the parser leaves an empty name unset
// and reads a length of 255 as no name.
TEST(ParseLinkAddr, ANameMustBeWellFormedUtf8) {
  for (const auto& c : ostrel::testing::utf8_cases()) {
    const Bytes name(c.bytes.begin(), c.bytes.end());
    auto parsed = parse_link_addr(sa_dl(4, name, static_cast<std::uint8_t>(name.size())));
    if (c.valid) {
      ASSERT_TRUE(parsed) << c.name;
      EXPECT_EQ(parsed->name, c.bytes) << c.name;
    } else {
      ASSERT_FALSE(parsed) << c.name << " taken as a name";
      EXPECT_EQ(parsed.error().kind, RouteError::Kind::InvalidAddress) << c.name;
    }
  }
}

// The first four routes each miss one condition: a nonzero destination, the scoped flag, no
// netmask, no gateway flag. The last two match, one for IPv6 and one for IPv4.
TEST(DefaultRoute, FirstUnscopedGatewayRouteToTheZeroNetwork) {
  const Bytes zero4 = sa_in({0, 0, 0, 0});
  const Bytes zero6 = sa_in6("::", 0);
  const Bytes gw = sa_in({192, 168, 1, 1});
  // A zero length byte with family 0 goes through the kernel form and reads as the mask 0.0.0.0.
  const Bytes mask0 = {0, 0, 0, 0};
  // Bits 0 to 2, so the addresses follow as destination, gateway and netmask.
  const std::uint32_t dst_gw_mask = 0x7;
  const auto dump = concat({
      route(kRtmGet, dst_gw_mask, {sa_in({10, 0, 0, 0}), gw, sa_in({255, 0, 0, 0})}, 2),
      route(kRtmGet, dst_gw_mask, {zero4, gw, mask0}, 3, kRtfGateway | kRtfIfScope),
      route(kRtmGet, 0x3, {zero4, gw}, 9),                    // no netmask
      route(kRtmGet, dst_gw_mask, {zero4, gw, mask0}, 5, 0),  // no RTF_GATEWAY
      route(kRtmGet, dst_gw_mask, {zero6, sa_in6("fe80::1", 5), zero6}, 6),
      route(kRtmGet, dst_gw_mask, {zero4, gw, mask0}, 7),
  });
  auto routes = parse_routing_table(dump);
  ASSERT_TRUE(routes);
  EXPECT_EQ(default_route_index(*routes), 6u);
  // Removes the IPv6 route with index 6, leaving the IPv4 one as the first match. The offset
  // relies on all six routes having been kept.
  routes->erase(routes->begin() + 4);
  EXPECT_EQ(default_route_index(*routes), 7u);
  routes->pop_back();
  EXPECT_FALSE(default_route_index(*routes));
}

// message leaves out the system's reason and to_string appends it. The debug form also names the
// source file where the error was made, so it is searched for parts and not compared whole.
TEST(RouteError, TextsAndDebugForms) {
  const auto io = RouteError::io(std::error_code(EMFILE, std::system_category()), "sysctl");
  EXPECT_EQ(io.message(), "io error calling 'sysctl'");
  EXPECT_EQ(io.to_string(), "io error calling 'sysctl': Too many open files");
  EXPECT_NE(io.debug_string().find("Io { source: Too many open files, name: \"sysctl\" } at "),
            std::string::npos);
  EXPECT_NE(io.debug_string().find("bsd_parse_test.cpp"), std::string::npos);
}

}  // namespace

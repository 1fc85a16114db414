/*
 * Tests for reading and writing IP socket addresses as text. A table checks which spellings are
 * accepted and the one text each is written as, and further tests cover IPv6 zones given as
 * interface names and the conversion to and from asio endpoints. The interface test asks the
 * running system for the index of "lo", so it depends on the machine it runs on.
 */
#include "quorvel/text/ip_text.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "quorvel/text/ip_endpoint.hpp"

namespace quorvel::text {
namespace {

// Stored bind addresses, direct addresses and the endpoint's own texts all go through
// this reader and writer: one table pins what each syntax accepts and how it is written.
TEST(SocketAddressText, ReadsEachFormAndWritesItsStandardText) {
  struct Case {
    const char* name;
    const char* text;
    // Differs from `text` where several spellings share one written form, as with upper-case hex
    // or leading zeros.
    const char* written;  // nullptr: refused
  };
  const Case cases[] = {
      {"IPv4", "192.0.2.7:443", "192.0.2.7:443"},
      {"IPv4 wildcard", "0.0.0.0:9", "0.0.0.0:9"},
      {"IPv6 wildcard", "[::]:9", "[::]:9"},
      {"loopback", "[::1]:80", "[::1]:80"},
      {"upper-case hex", "[2001:DB8::1]:80", "[2001:db8::1]:80"},
      {"longest zero run", "[2001:db8:0:0:1:0:0:1]:80", "[2001:db8::1:0:0:1]:80"},
      {"first of equal runs", "[2001:0:0:1:0:0:1:1]:1", "[2001::1:0:0:1:1]:1"},
      {"one zero group stays", "[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},
      {"leading zeros in groups", "[2001:0db8::0001]:1", "[2001:db8::1]:1"},
      {"IPv4-mapped keeps its dotted tail", "[::ffff:192.0.2.1]:1", "[::ffff:192.0.2.1]:1"},
      {"IPv4-mapped in hex", "[::ffff:c000:201]:1", "[::ffff:192.0.2.1]:1"},
      {"IPv4-compatible is plain hex", "[::192.0.2.1]:1", "[::c000:201]:1"},
      {"decimal zone", "[fe80::1%3]:80", "[fe80::1%3]:80"},
      {"zone zero is no zone", "[fe80::1%0]:80", "[fe80::1]:80"},
      {"zone with leading zeros", "[fe80::1%007]:80", "[fe80::1%7]:80"},
      {"largest zone", "[fe80::1%4294967295]:80", "[fe80::1%4294967295]:80"},
      {"port with leading zeros", "192.0.2.7:0080", "192.0.2.7:80"},
      {"largest port", "192.0.2.7:65535", "192.0.2.7:65535"},
      {"zone past 32 bits", "[fe80::1%4294967296]:80", nullptr},
      {"empty zone", "[fe80::1%]:80", nullptr},
      {"port past 16 bits", "192.0.2.7:65536", nullptr},
      {"no port", "192.0.2.7", nullptr},
      {"empty port", "192.0.2.7:", nullptr},
      {"signed port", "192.0.2.7:+80", nullptr},
      {"trailing text", "192.0.2.7:80 ", nullptr},
      {"leading zero octet", "192.0.2.07:80", nullptr},
      {"three octets", "192.0.2:80", nullptr},
      {"IPv6 without brackets", "::1:80", nullptr},
      {"IPv4 in brackets", "[192.0.2.7]:80", nullptr},
      {"no colon after the bracket", "[::1]80", nullptr},
      {"five hex digits", "[2001:0db80::1]:80", nullptr},
      {"two compressions", "[1::2::3]:80", nullptr},
      {"nine groups", "[1:2:3:4:5:6:7:8:9]:80", nullptr},
      {"host name", "host.example:80", nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    // No row uses an interface name as its zone, so both syntaxes must give the same result for
    // each.
    for (const auto zones : {ZoneSyntax::index, ZoneSyntax::index_or_interface_name}) {
      const auto parsed = parse_socket_address(c.text, zones);
      if (!c.written) {
        EXPECT_FALSE(parsed) << c.name;
        continue;
      }
      // Stops the test on failure, because the next lines dereference the result; the refused rows
      // above only record theirs and go on.
      ASSERT_TRUE(parsed) << c.name;
      EXPECT_EQ(format_socket_address(*parsed), c.written) << c.name;
      // The written text reads back as the same address under the strict syntax.
      EXPECT_EQ(parse_socket_address(c.written), parsed) << c.name;
    }
  }
}

// Names are looked up on this machine: the loopback interface always exists.
TEST(SocketAddressText, InterfaceNamesAreZonesOnlyWhereTheCallerAllowsThem) {
  const unsigned loopback = ::if_nametoindex("lo");
  // if_nametoindex returns 0 when there is no such interface, and a zone of zero would be written
  // as no zone at all.
  ASSERT_NE(loopback, 0u);
  // The index differs between machines, so the expected text is built from the lookup. A name is
  // read but the number is written.
  const std::string written = "[fe80::1%" + std::to_string(loopback) + "]:80";

  const auto named = parse_socket_address("[fe80::1%lo]:80", ZoneSyntax::index_or_interface_name);
  ASSERT_TRUE(named);
  EXPECT_EQ(format_socket_address(*named), written);
  EXPECT_FALSE(parse_socket_address("[fe80::1%lo]:80", ZoneSyntax::index));

  // An unknown name, a name with a trailing space, digits followed by a letter, then a missing
  // port and a missing closing bracket. The test relies on the machine having no interface called
  // no-such-if0 or 3x.
  for (const char* text : {"[fe80::1%no-such-if0]:80", "[fe80::1%lo ]:80", "[fe80::1%3x]:80",
                           "[fe80::1%lo]", "[fe80::1%lo:80"}) {
    EXPECT_FALSE(parse_socket_address(text, ZoneSyntax::index_or_interface_name)) << text;
  }
}

TEST(SocketAddressText, AsioEndpointsKeepAddressZoneAndPort) {
  const auto udp = parse_endpoint<asio::ip::udp>("[fe80::1%7]:4433");
  ASSERT_TRUE(udp);
  // to_v6 throws for an IPv4 address, so this checks the family along with the zone.
  EXPECT_EQ(udp->address().to_v6().scope_id(), 7u);
  EXPECT_EQ(udp->port(), 4433);
  EXPECT_EQ(endpoint_text(*udp), "[fe80::1%7]:4433");

  const auto tcp = parse_endpoint<asio::ip::tcp>("127.0.0.1:8443");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(*tcp, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8443));
  EXPECT_EQ(endpoint_text(*tcp), "127.0.0.1:8443");
  // With no zone syntax passed, an interface name is refused even for one that exists.
  EXPECT_FALSE(parse_endpoint<asio::ip::udp>("[::1%lo]:1"));
}

}  // namespace
}  // namespace quorvel::text

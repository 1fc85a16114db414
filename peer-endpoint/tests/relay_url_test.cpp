/*
 * Checks parse_relay_url from both sides: a table of accepted URLs with the parts each must yield,
 * and a list of strings that must give an empty result. Every expectation prints its URL, so a
 * failing row can be found.
 */
#include "relay_url.hpp"

#include <gtest/gtest.h>

namespace quorvel::peer::detail {
namespace {

TEST(RelayUrl, NamesTheHostPortAndHostHeaderOfAnHttpsUrl) {
  struct Case {
    const char* url;
    const char* host;
    bool ip;
    std::uint16_t port;
    const char* host_header;
  };
  // A URL without a port gets 443, and the Host header then leaves the port out. IPv6 brackets
  // stay in the header but not in host: [::1]:4433 gives host ::1 and header [::1]:4433.
  const Case cases[] = {
      {"https://relay.example/", "relay.example", false, 443, "relay.example"},
      {"https://Relay.Example", "relay.example", false, 443, "relay.example"},
      {"HTTPS://relay.example:8443/", "relay.example", false, 8443, "relay.example:8443"},
      {"https://127.0.0.1:4433/", "127.0.0.1", true, 4433, "127.0.0.1:4433"},
      {"https://[::1]:4433/", "::1", true, 4433, "[::1]:4433"},
      {"https://[2001:db8::1]/", "2001:db8::1", true, 443, "[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    auto target = parse_relay_url(c.url);
    ASSERT_TRUE(target) << c.url;
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->ip.has_value(), c.ip) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
    EXPECT_EQ(target->host_header, c.host_header) << c.url;
  }
}

TEST(RelayUrl, RefusesWhatIsNotARelayUrl) {
  for (const char* url :
       {"http://relay.example/", "relay.example", "https://", "https://:443/",
        "https://relay.example/path", "https://relay.example/?q", "https://user@relay.example/",
        "https://relay.example:0/", "https://relay.example:65536/", "https://relay.example:x/",
        "https://[::1/", "https://[fe80::1%2]/", "https://relay example/"}) {
    EXPECT_FALSE(parse_relay_url(url)) << url;
  }
}

}  // namespace
}  // namespace quorvel::peer::detail

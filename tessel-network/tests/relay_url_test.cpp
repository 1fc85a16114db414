#include <gtest/gtest.h>

#include "tessel_network/relay_url.hpp"

namespace tessel_network {
namespace {

struct UrlCase {
  const char* name;
  std::string input;
  std::optional<std::string> canonical;  // nullopt: refused
};

TEST(CanonicalRelayUrl, WritesAcceptedUrlsInCanonicalForm) {
  const std::vector<UrlCase> cases = {
      {"plain", "https://relay.example.com/", "https://relay.example.com/"},
      {"no_path_gets_slash", "https://relay.example.com", "https://relay.example.com/"},
      {"upper_case_scheme_host_default_port", "HTTPS://Relay.EXAMPLE.com:443",
       "https://relay.example.com/"},
      {"other_port_kept", "https://relay.example.com:8443/", "https://relay.example.com:8443/"},
      {"port_with_leading_zeros", "https://relay.example.com:0443/", "https://relay.example.com/"},
      {"empty_port", "https://relay.example.com:/", "https://relay.example.com/"},
      {"international_name", "https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"full_width_name", "https://ＥＸＡＭＰＬＥ．com/", "https://example.com/"},
      {"percent_encoded_host", "https://%72elay.example.com/", "https://relay.example.com/"},
      {"ipv4_host", "https://192.168.1.10:7842/", "https://192.168.1.10:7842/"},
      {"ipv4_host_in_hex_and_octal", "https://0xC0.0250.1.10/", "https://192.168.1.10/"},
      {"ipv4_host_as_one_number", "https://3232235786/", "https://192.168.1.10/"},
      {"ipv6_host", "https://[2001:DB8:0:0:0:0:0:1]:8443/", "https://[2001:db8::1]:8443/"},
      {"ipv6_mapped_host_not_dotted", "https://[::ffff:10.0.0.1]/", "https://[::ffff:a00:1]/"},
      {"backslashes_as_slashes", "https:\\\\relay.example.com\\", "https://relay.example.com/"},
      {"missing_slashes", "https:relay.example.com", "https://relay.example.com/"},
      {"extra_slashes", "https:////relay.example.com/", "https://relay.example.com/"},
      {"dot_segment_path", "https://relay.example.com/.", "https://relay.example.com/"},
      {"dot_dot_segment_path", "https://relay.example.com/a/..", "https://relay.example.com/"},
      {"tab_inside_is_removed", "https://relay.exa\tmple.com/", "https://relay.example.com/"},
      {"empty_credentials_vanish", "https://:@relay.example.com/", "https://relay.example.com/"},
      {"trailing_dot_kept", "https://relay.example.com./", "https://relay.example.com./"},
      {"hyphen_rules_off", "https://-relay-.example.com/", "https://-relay-.example.com/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical_relay_url(c.input), c.canonical);
  }
}

TEST(CanonicalRelayUrl, RefusesEverythingElse) {
  const std::vector<std::string> refused = {
      " https://relay.example.com/",
      "https://relay.example.com/ ",
      "\thttps://relay.example.com/",
      "https://relay.example.com/\n",
      "https://relay.example.com/\r\n",
      "\u00A0https://relay.example.com/",
      "https://relay.example.com/\u3000",
      "https://relay.example.com/\u2028",
      "http://relay.example.com/",
      "wss://relay.example.com/",
      "ftp://relay.example.com/",
      "relay.example.com",
      "//relay.example.com/",
      "https://",
      "https:///",
      "https://user@relay.example.com/",
      "https://:secret@relay.example.com/",
      "https://user:secret@relay.example.com/",
      "https://relay.example.com/?",
      "https://relay.example.com/?a=1",
      "https://relay.example.com/#",
      "https://relay.example.com/#top",
      "https://relay.example.com/relay",
      "https://relay.example.com//",
      "https://relay.example.com/%2e%2e/x",
      "https://relay.example.com:65536/",
      "https://relay.example.com:8x/",
      "https://relay.example.com:-1/",
      "https://rel ay.example.com/",
      "https://relay<example.com/",
      "https://relay%25example.com/",
      "https://%00relay.example.com/",
      "https://xn--a.example/",
      "https://[::1/",
      "https://[::1::2]/",
      "https://[1.2.3.4]/",
      "https://1.2.3.4.5/",
      "https://256.256.256.256/",
      "https://0x100000000/",
      "https://relay.example.com:443@/",
      "https://\xff.example/",
      "",
  };
  for (const auto& input : refused) {
    SCOPED_TRACE(input);
    EXPECT_EQ(canonical_relay_url(input), std::nullopt);
  }
}

TEST(CanonicalRelayUrl, AcceptsUpTo512Bytes) {
  const std::string prefix = "https://";
  const std::string suffix = ".example/";
  // Labels of 63 letters separated by dots fill the host.
  auto url_of_length = [&](std::size_t length) {
    std::string host;
    while (prefix.size() + host.size() + suffix.size() < length) {
      host += (host.size() % 64 == 63) ? '.' : 'a';
    }
    if (host.back() == '.') host.back() = 'b';
    return prefix + host + suffix;
  };
  const std::string at_limit = url_of_length(512);
  ASSERT_EQ(at_limit.size(), 512u);
  EXPECT_EQ(canonical_relay_url(at_limit), at_limit);
  const std::string over = url_of_length(513);
  ASSERT_EQ(over.size(), 513u);
  EXPECT_EQ(canonical_relay_url(over), std::nullopt);
}

}  // namespace
}  // namespace tessel_network

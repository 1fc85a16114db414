/*
 * Checks the text forms of peer keys and socket addresses against fixed vectors. Each test parses
 * text, compares the result with an expected value or refusal, and, for accepted input, usually
 * writes it back to text. The address cases also pin down how accepted spellings are normalised
 * and how addresses sort.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quorvel/peer/keys.hpp"
#include "quorvel/peer/socket_address.hpp"

namespace quorvel::peer {
namespace {

TEST(PeerKeys, TheIdentifierIsTheEd25519PublicKeyOfTheSeedInLowercaseHex) {
  // RFC 8032, test 1.
  auto seed_text = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  // The seed is 32 bytes in hex, the same shape as an identifier, so the public key's parser
  // serves here as a plain hex reader.
  auto seed = PublicKey::from_text(seed_text);
  ASSERT_TRUE(seed);
  SecretKey key(seed->bytes());
  // No log record can name a secret key: it has no formatter, ranges included.
  static_assert(!fmt::is_formattable<SecretKey>::value);
  EXPECT_EQ(key.public_key().to_text(),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(PublicKey::from_text(key.public_key().to_text()), key.public_key());
}

// Each text breaks one rule. The last one is a space plus 63 digits, 64 characters in all, so its
// length alone cannot refuse it.
TEST(PeerKeys, IdentifierTextsOtherThanSixtyFourLowercaseHexDigitsAreRefused) {
  const std::string valid(64, 'a');
  for (const std::string& text :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
        std::string(63, 'a') + "g", std::string(), " " + std::string(63, 'a')}) {
    auto parsed = PublicKey::from_text(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), EndpointError::invalid_endpoint_id());
  }
  EXPECT_TRUE(PublicKey::from_text(valid));
}

TEST(PeerSocketAddress, ParsesAndWritesTheStandardForms) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
  };
  // Written text can differ from parsed text: hex is lowercased, a scope name becomes its index,
  // and an embedded IPv4 tail turns into hex groups (192.0 is c000, 2.1 is 201).
  const Case cases[] = {
      {"127.0.0.1:4433", "127.0.0.1:4433"},
      {"0.0.0.0:1", "0.0.0.0:1"},
      {"[::]:65535", "[::]:65535"},
      {"[::1]:80", "[::1]:80"},
      {"[2001:DB8::1]:80", "[2001:db8::1]:80"},
      // The standard text the invitation's direct addresses take unchanged.
      {"[::192.0.2.1]:80", "[::c000:201]:80"},
      {"[fe80::1%3]:80", "[fe80::1%3]:80"},
      {"[fe80::1%lo]:80", "[fe80::1%1]:80"},  // lo is index 1 in every network namespace
      {"[2001:db8::1%no-such-if0]:80", nullptr},
      {"::1:80", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:", nullptr},
      {"[127.0.0.1]:80", nullptr},
      {"host.example:80", nullptr},
      {"[::1]80", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = SocketAddress::parse(c.text);
    if (!c.written) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->to_string(), c.written);
  }
}

TEST(PeerSocketAddress, OrdersIpv4BeforeIpv6ThenByAddressThenByPort) {
  std::vector<SocketAddress> sorted = {
      *SocketAddress::parse("10.0.0.1:9"), *SocketAddress::parse("10.0.0.2:1"),
      *SocketAddress::parse("10.0.0.2:2"), *SocketAddress::parse("[::1]:1")};
  auto shuffled = std::vector{sorted[3], sorted[2], sorted[0], sorted[1]};
  std::ranges::sort(shuffled);
  EXPECT_EQ(shuffled, sorted);
}

}  // namespace
}  // namespace quorvel::peer

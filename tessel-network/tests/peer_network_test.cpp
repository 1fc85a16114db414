#include <gtest/gtest.h>

#include "tessel_network/path_kind.hpp"
#include "tessel_network/peer_network.hpp"

namespace tessel_network {
namespace {

struct AddressCase {
  const char* input;
  std::optional<std::string> canonical;  // nullopt: refused
};

TEST(DirectAddress, WritesEachAcceptedAddressInCanonicalText) {
  const std::vector<AddressCase> cases = {
      {"192.168.1.10:7842", "192.168.1.10:7842"},
      {"127.0.0.1:00080", "127.0.0.1:80"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
      {"[2001:db8:0000:0000:0001:0000:0000:0001]:443", "[2001:db8::1:0:0:1]:443"},
      {"[2001:db8:0:1:1:1:1:1]:443", "[2001:db8:0:1:1:1:1:1]:443"},  // one zero is not compressed
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},                     // the longest run
      {"[1:0:0:2:0:0:3:4]:1", "[1::2:0:0:3:4]:1"},                   // the first of equal runs
      {"[::1]:9", "[::1]:9"},
      {"[::ffff:10.0.0.1]:9", "[::ffff:10.0.0.1]:9"},
      {"[::FFFF:a00:1]:9", "[::ffff:10.0.0.1]:9"},
      {"[::10.0.0.1]:9", "[::a00:1]:9"},  // the IPv4-compatible range is not dotted
      {"[::1.2.3.4]:9", "[::102:304]:9"},
      {"[64:ff9b::1.2.3.4]:9", "[64:ff9b::102:304]:9"},
      {"[fe80::1%3]:9", "[fe80::1%3]:9"},
      {"[fe80::1%0]:9", "[fe80::1]:9"},
      {"[fe80::1%004]:9", "[fe80::1%4]:9"},
      {"[1:2:3:4:5:6:7::]:9", "[1:2:3:4:5:6:7:0]:9"},
      {"[::ffff:224.0.0.1]:9", "[::ffff:224.0.0.1]:9"},
      {"[ff01::1]:9", std::nullopt},
      {"[ff02::1%2]:9", std::nullopt},
      {"239.1.2.3:9", std::nullopt},
      {"224.0.0.1:9", std::nullopt},
      {"223.255.255.255:9", "223.255.255.255:9"},
      {"240.0.0.1:9", "240.0.0.1:9"},
      {"0.0.0.0:9", std::nullopt},
      {"[::]:9", std::nullopt},
      {"[0:0:0:0:0:0:0:0]:9", std::nullopt},
      {"10.0.0.1:0", std::nullopt},
      {"[::1]:0", std::nullopt},
      {"localhost:80", std::nullopt},
      {"relay.example.com:443", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {"10.0.0.1:", std::nullopt},
      {"10.0.0.1:65536", std::nullopt},
      {"10.0.0.01:80", std::nullopt},
      {"10.0.0.256:80", std::nullopt},
      {"10.0.1:80", std::nullopt},
      {" 10.0.0.1:80", std::nullopt},
      {"10.0.0.1:80 ", std::nullopt},
      {"10.0.0.1:+80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[1.2.3.4]:80", std::nullopt},
      {"[::1::2]:80", std::nullopt},
      {"[1:2:3:4:5:6:7:8:9]:80", std::nullopt},
      {"[1:2:3:4:5:6:7::8]:80", std::nullopt},
      {"[12345::1]:80", std::nullopt},
      {"[::1%eth0]:80", std::nullopt},
      {"[::1%]:80", std::nullopt},
      {"[::1%4294967296]:80", std::nullopt},
      {"[1:2:3:4:5:6:7:1.2.3.4]:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(canonical_direct_address(c.input), c.canonical);
  }
}

PeerNetwork with_addresses(std::vector<std::string> addresses) {
  return PeerNetwork{std::move(addresses), std::nullopt, std::nullopt};
}

TEST(PeerNetworkValidate, NormalisesAddressesDroppingDuplicatesInOrder) {
  auto network = PeerNetwork::validate(with_addresses(
      {"[2001:db8::1]:443", "10.0.0.1:80", "[2001:DB8:0:0::1]:443", "10.0.0.1:80", "[::1]:9"}));
  ASSERT_TRUE(network.has_value());
  EXPECT_EQ(network->direct_addresses,
            (std::vector<std::string>{"[2001:db8::1]:443", "10.0.0.1:80", "[::1]:9"}));
}

TEST(PeerNetworkValidate, CountsAddressesBeforeDroppingDuplicates) {
  EXPECT_TRUE(PeerNetwork::validate(with_addresses(std::vector<std::string>(8, "10.0.0.1:80"))));
  EXPECT_FALSE(PeerNetwork::validate(with_addresses(std::vector<std::string>(9, "10.0.0.1:80"))));
}

TEST(PeerNetworkValidate, OneBadAddressFailsTheWholeRecord) {
  EXPECT_FALSE(PeerNetwork::validate(with_addresses({"10.0.0.1:80", "example.com:80"})));
}

TEST(PeerNetworkValidate, AnEmptyRecordValidatesToItself) {
  auto network = PeerNetwork::validate(PeerNetwork{});
  ASSERT_TRUE(network.has_value());
  EXPECT_EQ(*network, PeerNetwork{});
  EXPECT_EQ(network->invitation_value().dump(), "{}");
}

TEST(PeerNetworkValidate, CanonicalisesTheRelayUrlAndKeepsTheKey) {
  auto network = PeerNetwork::validate(
      PeerNetwork{{}, "HTTPS://Relay.Example.com:443", std::string("k\xC3\xA9y")});
  ASSERT_TRUE(network.has_value());
  EXPECT_EQ(network->relay_url, "https://relay.example.com/");
  EXPECT_EQ(network->relay_access_key, "k\xC3\xA9y");
  EXPECT_FALSE(PeerNetwork::validate(PeerNetwork{{}, "http://relay.example.com/", std::nullopt}));
}

TEST(PeerNetworkValidate, AppliesTheAccessKeyRules) {
  struct KeyCase {
    const char* name;
    std::string key;
    bool with_url;
    bool accepted;
  };
  const std::vector<KeyCase> cases = {
      {"256_bytes", std::string(256, 'k'), true, true},
      {"257_bytes", std::string(257, 'k'), true, false},
      {"empty", "", true, false},
      {"tab", "a\tb", true, false},
      {"delete", "a\x7f", true, false},
      {"nul", std::string("a\0b", 3), true, false},
      {"non_ascii_letters", "schl\xC3\xBC\x73sel", true, true},
      {"spaces_inside", "a b", true, true},
      {"without_url", "key", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerNetwork network{{}, std::nullopt, c.key};
    if (c.with_url) network.relay_url = "https://relay.example.com/";
    EXPECT_EQ(PeerNetwork::validate(network).has_value(), c.accepted);
  }
}

TEST(PeerNetworkInvitation, WritesMembersInAlphabeticalOrder) {
  PeerNetwork network{{"10.0.0.1:80", "[::1]:9"}, "https://relay.example.com/", "key"};
  EXPECT_EQ(network.invitation_value().dump(),
            R"({"direct_addresses":["10.0.0.1:80","[::1]:9"],"relay_access_key":"key",)"
            R"("relay_url":"https://relay.example.com/"})");
  EXPECT_EQ(network.address_hints().to_json().dump(),
            R"({"direct_addresses":["10.0.0.1:80","[::1]:9"],)"
            R"("relay_url":"https://relay.example.com/"})");
}

TEST(PeerNetworkInvitation, LeavesOutWhatIsNotSet) {
  EXPECT_EQ(PeerNetwork({}, "https://r.example/", std::nullopt).invitation_value().dump(),
            R"({"relay_url":"https://r.example/"})");
  EXPECT_EQ(with_addresses({"10.0.0.1:80"}).invitation_value().dump(),
            R"({"direct_addresses":["10.0.0.1:80"]})");
  // Never produced by validation, but written all the same.
  EXPECT_EQ(PeerNetwork({}, std::nullopt, "key").invitation_value().dump(),
            R"({"relay_access_key":"key"})");
}

TEST(PeerNetworkRelayConfig, CarriesTheUrlAndTheKeyAsToken) {
  auto config = PeerNetwork({}, "https://relay.example.com:8443/", "key").relay_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->url.serialize(), "https://relay.example.com:8443/");
  EXPECT_EQ(config->url.host, "relay.example.com");
  EXPECT_EQ(config->url.port, 8443);
  EXPECT_EQ(config->auth_token, "key");

  auto without_key = PeerNetwork({}, "https://relay.example.com/", std::nullopt).relay_config();
  ASSERT_TRUE(without_key.has_value());
  EXPECT_EQ(without_key->auth_token, std::nullopt);

  EXPECT_EQ(PeerNetwork{}.relay_config(), std::nullopt);
  EXPECT_EQ(PeerNetwork({}, "not a url", std::nullopt).relay_config(), std::nullopt);
}

struct FakeConnection {
  std::vector<NetworkPath> paths;
  std::optional<std::uint64_t> selected;
  const std::vector<NetworkPath>& network_paths() const { return paths; }
  std::optional<std::uint64_t> selected_path_id() const { return selected; }
};

TEST(SelectedPath, NamesTheKindOfTheSelectedPath) {
  const std::vector<NetworkPath> paths = {
      {1, RelayTransportAddress{"https://relay.example.com/"}},
      {2, IpTransportAddress{"192.168.1.10:7842"}},
      {3, OtherTransportAddress{"custom"}},
  };
  struct PathCase {
    std::optional<std::uint64_t> selected;
    std::string_view kind;
  };
  for (auto [selected, kind] : {PathCase{1, "relay"}, PathCase{2, "direct"}, PathCase{3, "unknown"},
                                PathCase{4, "unknown"}, PathCase{std::nullopt, "unknown"}}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(selected_path(FakeConnection{paths, selected}), kind);
  }
}

}  // namespace
}  // namespace tessel_network
